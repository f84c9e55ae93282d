"""The module object itself: what it holds, its signatures, how it imports and refuses to."""

import importlib
import re
import shutil
import subprocess
import sys

import pytest

import _kavrelin_backend

FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
INT = "typing.SupportsInt | typing.SupportsIndex"


def test_module_holds_exactly_the_three_classes():
    public = {name for name in vars(_kavrelin_backend) if not name.startswith("__")}
    assert public == {"BBox", "Config", "KavrelinEngine"}
    assert _kavrelin_backend.__doc__ is None


@pytest.mark.parametrize("name", ["BBox", "Config", "KavrelinEngine"])
def test_classes_are_plain_pybind11_classes(name):
    cls = getattr(_kavrelin_backend, name)
    assert cls.__qualname__ == name
    assert cls.__module__ == "_kavrelin_backend"
    assert cls.__doc__ is None
    assert type(cls).__name__ == "pybind11_type"
    assert [base.__name__ for base in cls.__bases__] == ["pybind11_object"]

    class Sub(cls):
        pass

    assert issubclass(Sub, cls)


@pytest.mark.parametrize(
    "function, text",
    [
        (
            _kavrelin_backend.BBox.__init__,
            "__init__(self: _kavrelin_backend.BBox, "
            + ", ".join(f"arg{i}: {FLOAT}" for i in range(4))
            + ") -> None",
        ),
        (_kavrelin_backend.Config.__init__, "__init__(self: _kavrelin_backend.Config) -> None"),
        (
            _kavrelin_backend.KavrelinEngine.__init__,
            f"__init__(self: _kavrelin_backend.KavrelinEngine, max_crop_size: {INT} = 1280, "
            f"padding: {INT} = 30) -> None",
        ),
        (_kavrelin_backend.BBox.x1.fget, "(self: _kavrelin_backend.BBox) -> float"),
        (_kavrelin_backend.BBox.width.fget, "(self: _kavrelin_backend.BBox) -> float"),
        (
            _kavrelin_backend.Config.nms_threshold.fset,
            f"(self: _kavrelin_backend.Config, arg0: {FLOAT}) -> None",
        ),
        (
            _kavrelin_backend.Config.enable_aspect_ratio_fix.fget,
            "(self: _kavrelin_backend.Config) -> bool",
        ),
        (
            _kavrelin_backend.Config.enable_aspect_ratio_fix.fset,
            "(self: _kavrelin_backend.Config, arg0: bool) -> None",
        ),
    ],
    ids=["BBox", "Config", "KavrelinEngine", "getter", "width", "setter", "bool-get", "bool-set"],
)
def test_signature_texts(function, text):
    assert function.__doc__ == text + "\n"


def test_cluster_and_crop_signature_shows_the_default_config_object():
    doc = _kavrelin_backend.KavrelinEngine.cluster_and_crop.__doc__
    expected = (
        "cluster_and_crop(self: _kavrelin_backend.KavrelinEngine, "
        "person_boxes: collections.abc.Sequence[_kavrelin_backend.BBox], "
        f"img_w: {INT}, img_h: {INT}, "
        "cfg: _kavrelin_backend.Config = <_kavrelin_backend.Config object at 0x[0-9a-f]+>) "
        "-> list[_kavrelin_backend.BBox]\n"
    )
    assert re.fullmatch(re.escape(expected).replace(re.escape("0x[0-9a-f]+"), "0x[0-9a-f]+"), doc)


def test_properties_have_empty_docstrings_and_width_is_read_only():
    assert _kavrelin_backend.BBox.x1.__doc__ == ""
    assert _kavrelin_backend.BBox.width.fset is None


def test_reimport_after_removal_gives_the_same_module():
    first = sys.modules.pop("_kavrelin_backend")
    try:
        again = importlib.import_module("_kavrelin_backend")
        assert again is first
        assert again.BBox is first.BBox
    finally:
        sys.modules["_kavrelin_backend"] = first


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, "import _kavrelin_backend")
    finally:
        interpreters.destroy(interp)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert "subinterpreters" in failure.msg


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", _kavrelin_backend.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__kavrelin_backend"]
