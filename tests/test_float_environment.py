"""The module gives the recorded scene hashes whatever float environment the process is in:
flush-to-zero and denormals-are-zero set in the control register or switched on by loading a
library built with -ffast-math, and rounding upward, downward or toward zero. After every call the
process's environment is the one it had, and importing the modules changes nothing of it.

The environment is set and read through a small C library that the tests compile; without a C
compiler they skip."""

import ctypes
import json
import os
import pathlib
import platform
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest
from conftest import DATA
from test_scene_hash import _NON_FINITE, TOOLS, Fnv1a, float_word, recorded_hashes

import _kavrelin_backend

HERE = pathlib.Path(__file__).resolve().parent

FLOAT_CONTROL_C = r"""
#include <fenv.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

/* The register that holds the float controls: MXCSR on x86, FPCR on aarch64, else 0. */
unsigned long long control_word(void) {
#if defined(__x86_64__) || defined(__i386__)
    return _mm_getcsr();
#elif defined(__aarch64__)
    unsigned long long v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
    return v;
#else
    return 0;
#endif
}

/* Flush-to-zero and denormals-are-zero on; 0 where the CPU has neither. */
int set_flush_to_zero(void) {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    return 1;
#elif defined(__aarch64__)
    unsigned long long v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
    v |= 1ull << 24;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(v));
    return 1;
#else
    return 0;
#endif
}

int flushing_to_zero(void) {
#if defined(__x86_64__) || defined(__i386__)
    return (_mm_getcsr() & 0x8040u) == 0x8040u;
#elif defined(__aarch64__)
    return (control_word() >> 24) & 1;
#else
    return 0;
#endif
}

/* 0 nearest, 1 upward, 2 downward, 3 toward zero; 0 on success. */
int set_rounding(int which) {
    static const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    return fesetround(modes[which]);
}

int rounding(void) {
    int r = fegetround();
    return r == FE_UPWARD ? 1 : r == FE_DOWNWARD ? 2 : r == FE_TOWARDZERO ? 3 : 0;
}

void restore_default(void) { fesetenv(FE_DFL_ENV); }
"""

# A library like any other built with -ffast-math: loading it runs crtfastmath.o's start-up code.
FAST_MATH_C = "double fast_sum(double a, double b) { return a + b; }\n"

ROUNDINGS = {"upward": 1, "downward": 2, "toward-zero": 3}


def _compiler():
    for name in (os.environ.get("CC"), "cc", "gcc", "clang"):
        if name and shutil.which(name):
            return name
    return None


@pytest.fixture(scope="session")
def native_libraries(tmp_path_factory):
    """Paths of the control library and of the fast-math library, compiled for this machine."""
    cc = _compiler()
    if cc is None:
        pytest.skip("no C compiler to build the float-control library with")
    out = tmp_path_factory.mktemp("float-libraries")
    (out / "float_control.c").write_text(FLOAT_CONTROL_C)
    (out / "fast_math.c").write_text(FAST_MATH_C)
    control = out / "libfloat_control.so"
    fast_math = out / "libfast_math.so"
    subprocess.run(
        [cc, "-O2", "-shared", "-fPIC", str(out / "float_control.c"), "-o", str(control)],
        check=True,
    )
    # GCC 12 links crtfastmath.o into a shared library by itself; newer compilers leave it out
    # of -shared, so it is named outright where the compiler has one.
    crt = subprocess.run(
        [cc, "-print-file-name=crtfastmath.o"], capture_output=True, text=True
    ).stdout.strip()
    extra = [crt] if os.path.isabs(crt) and os.path.exists(crt) else []
    subprocess.run(
        [
            cc,
            "-O2",
            "-ffast-math",
            "-shared",
            "-fPIC",
            str(out / "fast_math.c"),
            *extra,
            "-o",
            str(fast_math),
        ],
        check=True,
    )
    return control, fast_math


@pytest.fixture
def fenv(native_libraries):
    lib = ctypes.CDLL(str(native_libraries[0]))
    lib.control_word.restype = ctypes.c_ulonglong
    yield lib
    lib.restore_default()


def read_scenes(path):
    """(boxes, width, height, max_crop_size, padding) of each scene, parsed as Python parses."""
    scenes = []
    for line in path.read_text().splitlines():
        if line.strip():
            s = json.loads(line)
            boxes = [tuple(_NON_FINITE.get(c, c) for c in box) for box in s["boxes"]]
            scenes.append(
                (boxes, s["width"], s["height"], s.get("max_crop_size", 1280), s.get("padding", 30))
            )
    return scenes


def planned_coordinates(scenes):
    """Every crop's coordinates as Python floats: only the module converts and computes here."""
    bk = _kavrelin_backend
    result = []
    for boxes, width, height, max_crop_size, padding in scenes:
        crops = bk.KavrelinEngine(max_crop_size, padding).cluster_and_crop(
            [bk.BBox(*b) for b in boxes], width, height
        )
        result.append([(c.x1, c.y1, c.x2, c.y2) for c in crops])
    return result


def coordinates_hash(planned):
    """kavrelin_scene_hash's hash of the planned crops (in the default environment)."""
    hash_ = Fnv1a()
    for crops in planned:
        hash_.fold(len(crops))
        for crop in crops:
            for v in crop:
                hash_.fold(float_word(v))
    return hash_.value


def scene_file(where, name):
    path = (DATA if where == "data" else TOOLS) / name
    if not path.exists():
        pytest.skip(f"{path} is missing: the real scenes are not on this machine")
    return path


@pytest.mark.parametrize("mode", ["flush-to-zero", *ROUNDINGS])
@pytest.mark.parametrize(("where", "name", "expected"), recorded_hashes())
def test_scene_files_give_their_hashes_in_another_float_environment(
    fenv, mode, where, name, expected
):
    scenes = read_scenes(scene_file(where, name))
    if mode == "flush-to-zero":
        if not fenv.set_flush_to_zero():
            pytest.skip(f"{platform.machine()} has no flush-to-zero")
        assert fenv.flushing_to_zero()
    else:
        if fenv.set_rounding(ROUNDINGS[mode]) != 0:
            pytest.skip(f"no rounding {mode} on {platform.machine()}")
    control, rounding = fenv.control_word(), fenv.rounding()
    try:
        planned = planned_coordinates(scenes)
        after = fenv.control_word(), fenv.rounding()
    finally:
        fenv.restore_default()
    assert f"{coordinates_hash(planned):#018x}" == f"{expected:#018x}"
    assert after == (control, rounding), "the module did not give the environment back"


# Run in a process of its own: once the library is loaded, the whole process flushes to zero.
FAST_MATH_PROCESS = textwrap.dedent("""
    import ctypes, json, sys
    sys.path.insert(0, sys.argv[1])
    import test_float_environment as t
    control_library, fast_math_library, scene_path = sys.argv[2:5]
    fenv = ctypes.CDLL(control_library)
    fenv.control_word.restype = ctypes.c_ulonglong
    scenes = t.read_scenes(t.pathlib.Path(scene_path))
    before = fenv.control_word()
    ctypes.CDLL(fast_math_library)
    loaded = fenv.control_word()
    flushing = bool(fenv.flushing_to_zero())
    planned = t.planned_coordinates(scenes)
    after = fenv.control_word()
    fenv.restore_default()
    print(json.dumps({"before": before, "loaded": loaded, "after": after, "flushing": flushing,
                      "hash": t.coordinates_hash(planned)}))
""")


@pytest.mark.parametrize(("where", "name", "expected"), recorded_hashes())
def test_scene_files_give_their_hashes_after_a_fast_math_library_is_loaded(
    native_libraries, where, name, expected
):
    path = scene_file(where, name)
    run = subprocess.run(
        [
            sys.executable,
            "-c",
            FAST_MATH_PROCESS,
            str(HERE),
            str(native_libraries[0]),
            str(native_libraries[1]),
            str(path),
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    seen = json.loads(run.stdout)
    if not seen["flushing"]:
        pytest.skip("loading the -ffast-math library did not switch on flush-to-zero here")
    assert seen["loaded"] != seen["before"]
    assert f"{seen['hash']:#018x}" == f"{expected:#018x}"
    assert seen["after"] == seen["loaded"], "the module did not give the environment back"


def test_the_module_boundary_keeps_subnormals_in_a_flushing_process(fenv):
    """BBox(...) narrows a Python float to float32 and x1 widens it back: both in the engine's
    environment, so a subnormal float32 crosses unchanged both ways, and so does width."""
    if not fenv.set_flush_to_zero():
        pytest.skip(f"{platform.machine()} has no flush-to-zero")
    smallest = 2.0**-149
    try:
        box = _kavrelin_backend.BBox(smallest, 0.0, 3 * smallest, 2.0**-126)
        config = _kavrelin_backend.Config()
        config.target_aspect_ratio = 5 * smallest
        seen = (box.x1, box.x2, box.width, box.height, config.target_aspect_ratio)
    finally:
        fenv.restore_default()
    assert seen == (smallest, 3 * smallest, 2 * smallest, 2.0**-126, 5 * smallest)


IMPORT_PROCESS = textwrap.dedent("""
    import ctypes, sys
    fenv = ctypes.CDLL(sys.argv[1])
    fenv.control_word.restype = ctypes.c_ulonglong
    before = fenv.control_word(), fenv.rounding()
    import _kavrelin_backend
    import kavrelin
    import kavrelin._fast
    after = fenv.control_word(), fenv.rounding()
    print(before == after, hex(before[0]), hex(after[0]))
""")


def test_importing_the_modules_leaves_the_float_control_word_unchanged(native_libraries):
    """A module linked with crtfastmath.o (a fast-math flag on its link line) would switch the
    process to flush-to-zero as it is loaded."""
    run = subprocess.run(
        [sys.executable, "-c", IMPORT_PROCESS, str(native_libraries[0])],
        capture_output=True,
        text=True,
        check=True,
    )
    unchanged, before, after = run.stdout.split()
    assert unchanged == "True", f"importing changed the control word from {before} to {after}"


def test_fast_math_library_of_the_tests_does_switch_on_flush_to_zero(native_libraries):
    """Without this the fast-math tests above would skip, and prove nothing, unnoticed on x86."""
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("checked on x86-64, where GCC and Clang both ship crtfastmath.o")
    code = (
        "import ctypes, sys; f = ctypes.CDLL(sys.argv[1]); ctypes.CDLL(sys.argv[2]); "
        "print(f.flushing_to_zero())"
    )
    run = subprocess.run(
        [sys.executable, "-c", code, *map(str, native_libraries)],
        capture_output=True,
        text=True,
        check=True,
    )
    assert run.stdout.strip() == "1"


def _exact(value):
    """A plan_rows result with every float as its bit pattern, so that -0.0 and NaN compare too."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, (tuple, list)):
        return tuple(_exact(v) for v in value)
    return value


@pytest.mark.parametrize("mode", ["flush-to-zero", *ROUNDINGS])
def test_the_package_fast_path_plans_alike_in_another_float_environment(fenv, mode):
    """kavrelin._fast narrows the rows to float32 and rounds crops to whole pixels itself."""
    from kavrelin import _fast

    config = (10.0, 5.0, 50.0, 0.3, True, 1.0)
    # Subnormals from the extreme values, decimal coordinates that round from the real frames.
    paths = [TOOLS / "extreme-values.jsonl", DATA / "tud-frames.jsonl"]
    scenes = [
        (boxes, w, h, m, p)
        for path in paths
        if path.exists()
        for boxes, w, h, m, p in read_scenes(path)
        if w >= 1 and h >= 1
    ]
    expected = [
        _exact(_fast.plan_rows([list(b) for b in boxes], w, h, m, p, config))
        for boxes, w, h, m, p in scenes
    ]
    if mode == "flush-to-zero":
        if not fenv.set_flush_to_zero():
            pytest.skip(f"{platform.machine()} has no flush-to-zero")
    elif fenv.set_rounding(ROUNDINGS[mode]) != 0:
        pytest.skip(f"no rounding {mode} on {platform.machine()}")
    try:
        planned = [
            _fast.plan_rows([list(b) for b in boxes], w, h, m, p, config)
            for boxes, w, h, m, p in scenes
        ]
    finally:
        fenv.restore_default()
    assert [_exact(p) for p in planned] == expected
