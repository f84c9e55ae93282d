"""Types: the shipped stubs of _kavrelin_backend match the built module, and a strictly typed
user script that uses both packages checks clean."""

import ast
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import _kavrelin_backend

pytest.importorskip("mypy")

HERE = pathlib.Path(__file__).resolve().parent
STUB = (
    next(
        pathlib.Path(p) for p in sys.path if (pathlib.Path(p) / "_kavrelin_backend-stubs").is_dir()
    )
    / "_kavrelin_backend-stubs"
    / "__init__.pyi"
)


# The module, and the package's own native path, whose stub ships inside the package (it has
# no classes, so nothing to excuse).
@pytest.mark.parametrize(
    "module, options",
    [
        ("_kavrelin_backend", ["--allowlist", str(HERE / "stubtest-allowlist.txt")]),
        ("kavrelin._fast", []),
    ],
    ids=["_kavrelin_backend", "kavrelin._fast"],
)
def test_stubtest_finds_the_stubs_consistent(module, options):
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, *options],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def stub_signature(cls_name, fn):
    """The signature text pybind11 would render for a stubbed function."""
    params = [f"self: _kavrelin_backend.{cls_name}"]
    for arg, default in zip(
        fn.args.posonlyargs + fn.args.args,
        [None] * (len(fn.args.posonlyargs) + len(fn.args.args) - len(fn.args.defaults))
        + fn.args.defaults,
        strict=True,
    ):
        if arg.arg == "self":
            continue
        annotation = re.sub(
            r"\b(BBox|Config)\b", r"_kavrelin_backend.\1", ast.unparse(arg.annotation)
        )
        text = f"{arg.arg}: {annotation}"
        if default is not None:
            text += " = " + ("<default>" if ast.unparse(default) == "..." else ast.unparse(default))
        params.append(text)
    result = re.sub(r"\b(BBox|Config)\b", r"_kavrelin_backend.\1", ast.unparse(fn.returns))
    name = "" if fn.name in ("width", "height") else fn.name
    return f"{name}({', '.join(params)}) -> {result}"


def test_stub_signatures_match_the_rendered_ones():
    # stubtest cannot see parameter names or types of pybind11 functions, so compare the stubs
    # with the signature texts the module renders.
    tree = ast.parse(STUB.read_text())
    checked = 0
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        runtime_cls = getattr(_kavrelin_backend, cls.name)
        for node in cls.body:
            if isinstance(node, ast.FunctionDef):
                member = getattr(runtime_cls, node.name)
                runtime = member.fget if isinstance(member, property) else member
                doc = runtime.__doc__.splitlines()[0]
                doc = re.sub(r"<_kavrelin_backend\.Config object at 0x[0-9a-f]+>", "<default>", doc)
                stub = stub_signature(cls.name, node)
                if isinstance(member, property):
                    stub = stub.removeprefix(node.name)
                # pybind11 names positional-only parameters arg0, arg1, ...; so does the stub.
                assert doc == stub
                checked += 1
            elif isinstance(node, ast.AnnAssign):
                prop = getattr(runtime_cls, node.target.id)
                assert prop.fget.__doc__.splitlines()[0].endswith(
                    "-> " + ast.unparse(node.annotation)
                )
                checked += 1
    assert checked == 4 + 2 + 1 + 6 + 1 + 2


def test_a_strict_user_script_checks_clean(tmp_path):
    script = tmp_path / "user.py"
    script.write_text(
        textwrap.dedent(
            """
        from dataclasses import dataclass

        import numpy
        import numpy.typing
        from _kavrelin_backend import BBox, Config, KavrelinEngine
        import kavrelin
        import numpy as np
        import numpy.typing as npt
        from PIL.Image import Image

        @dataclass
        class Found:
            xyxy: numpy.typing.NDArray[numpy.float64]

        def crops(boxes: list[tuple[float, float, float, float]]) -> list[BBox]:
            cfg = Config()
            cfg.nms_threshold = 0.5
            engine = KavrelinEngine(max_crop_size=640)
            return engine.cluster_and_crop([BBox(*b) for b in boxes], 1920, 1080, cfg)

        def areas(boxes: list[tuple[float, float, float, float]]) -> list[float]:
            plan: kavrelin.Plan = kavrelin.plan(boxes, 1920, 1080, config={"w_diou": 5.0})
            kavrelin.plan([BBox(1, 2, 3, 4)], numpy.int64(1920), numpy.float32(1080),
                          box_format="xywh", min_score=0.5, classes=[0])
            kavrelin.plan(numpy.zeros((3, 6), dtype=numpy.float32), 640, 480, normalized=True)
            kavrelin.plan([1.0, 2.0, 3.0, 4.0], 640, 480)
            kavrelin.plan(Found(numpy.zeros((2, 4))), 640, 480)
            for q in kavrelin.plan_many([], on_error="skip"):
                if isinstance(q, kavrelin.Unplanned):
                    print(q.index, q.error)
            for p in kavrelin.plan_many([{"width": 10, "height": 10, "boxes": boxes}], jobs=1):
                assert p.left_out == () or p.left_out[0].reason
            return [c.width * c.height for c in crops(boxes)] + [x2 - x1 for x1, _, x2, _ in plan.crops]

        def pictures(plan: kavrelin.Plan) -> tuple[list[Image], list[npt.NDArray[np.uint8]]]:
            cut: list[Image] = kavrelin.crop_images("photo.jpg", plan, size=(512, 512))
            rects: list[tuple[int, int, int, int]] = list(plan.pixel_crops)
            assert rects and kavrelin.save_image(cut[0], "crop.webp", quality=80)
            return cut, kavrelin.crop_images(np.zeros((1080, 1920, 3), np.uint8), plan)
        """
        )
    )
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stdout + run.stderr

    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "from _kavrelin_backend import KavrelinEngine\n"
        'KavrelinEngine().cluster_and_crop([], "wide", 1080)\n'
    )
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(wrong)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert run.returncode == 1 and 'Argument 2 to "cluster_and_crop"' in run.stdout


WRONG_CALLS = [
    ('kavrelin.plan("oops", 1, 1)', 'Argument 1 to "plan" has incompatible type "str"'),
    ("kavrelin.plan(5, 1, 1)", 'Argument 1 to "plan" has incompatible type "int"'),
    ('kavrelin.plan([], "1920", 1080)', 'Argument 2 to "plan" has incompatible type "str"'),
    ('kavrelin.plan([], 1, 1, box_format="ltrb")', '"box_format" to "plan" has incompatible'),
    ('kavrelin.plan_many([], on_error="ignore")', "No overload variant"),
]


def test_wrong_box_inputs_are_type_errors(tmp_path):
    # One mypy run for the table: each call on its own line, each line its own complaint.
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import kavrelin\n" + "".join(call + "\n" for call, _ in WRONG_CALLS))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(wrong)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert run.returncode == 1
    for line, (call, complaint) in enumerate(WRONG_CALLS, start=2):
        found = [m for m in run.stdout.splitlines() if m.startswith(f"wrong.py:{line}: error")]
        assert any(complaint in m for m in found), (call, run.stdout)
