# The native hot path of kavrelin.plan() (bindings/package_module.cpp).

def plan_rows(
    rows: object,
    width: int,
    height: int,
    max_crop_size: int,
    padding: int,
    config: tuple[float, float, float, float, bool, float],
    box_format: int = 0,
    normalized: bool = False,
    min_score: float | None = None,
    classes: tuple[float, ...] | None = None,
) -> (
    tuple[
        tuple[tuple[float, float, float, float], ...],
        tuple[tuple[int, ...], ...],
        tuple[tuple[int, int], ...],
        tuple[bool, int, int, int],
        tuple[int, ...],
    ]
    | None
): ...
def shortest_float32(value: float) -> float: ...
