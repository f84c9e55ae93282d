# Types of the native module _kavrelin_backend. The tests check them against the built module
# with mypy's stubtest, so that they cannot drift from it.
import collections.abc
import typing

class BBox:
    x1: float
    y1: float
    x2: float
    y2: float
    def __init__(
        self,
        arg0: typing.SupportsFloat | typing.SupportsIndex,
        arg1: typing.SupportsFloat | typing.SupportsIndex,
        arg2: typing.SupportsFloat | typing.SupportsIndex,
        arg3: typing.SupportsFloat | typing.SupportsIndex,
        /,
    ) -> None: ...
    @property
    def width(self) -> float: ...
    @property
    def height(self) -> float: ...

class Config:
    w_diou: float
    w_expansion: float
    crop_count_penalty: float
    nms_threshold: float
    enable_aspect_ratio_fix: bool
    target_aspect_ratio: float
    def __init__(self) -> None: ...

class KavrelinEngine:
    def __init__(
        self,
        max_crop_size: typing.SupportsInt | typing.SupportsIndex = 1280,
        padding: typing.SupportsInt | typing.SupportsIndex = 30,
    ) -> None: ...
    def cluster_and_crop(
        self,
        person_boxes: collections.abc.Sequence[BBox],
        img_w: typing.SupportsInt | typing.SupportsIndex,
        img_h: typing.SupportsInt | typing.SupportsIndex,
        cfg: Config = ...,
    ) -> list[BBox]: ...
