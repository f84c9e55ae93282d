"""kavrelin.plan and Plan: the forms of input it takes, what a plan says, plans as JSON."""

import copy
import dataclasses
import json
import math
import pickle

import numpy as np
import pytest
from conftest import crops_bits, float32_bits

import kavrelin

ROWS = [(100, 200, 300, 600), (400, 250, 500, 550), (1500.5, 300.25, 1600.75, 500.1)]


def module_crops(bk, rows, width=1920, height=1080, cfg=None, max_crop_size=1280, padding=30):
    engine = bk.KavrelinEngine(max_crop_size, padding)
    return crops_bits(
        engine.cluster_and_crop([bk.BBox(*r) for r in rows], width, height, cfg or bk.Config())
    )


def plan_bits(p):
    return [float32_bits(c) for c in p.crops]


@pytest.mark.parametrize(
    "make",
    [
        lambda bk: [bk.BBox(*r) for r in ROWS],
        lambda bk: ROWS,
        lambda bk: [list(r) for r in ROWS],
        lambda bk: np.array(ROWS, dtype=np.float64),
        lambda bk: np.array(ROWS, dtype=np.float32),
        lambda bk: np.array(ROWS, dtype=np.float32).tolist(),
        lambda bk: [tuple(np.float32(v) for v in r) for r in ROWS],
    ],
    ids=["bbox", "tuples", "lists", "float64", "float32", "float32-as-list", "numpy-scalars"],
)
def test_every_form_of_boxes_gives_the_module_bits(bk, make):
    assert plan_bits(kavrelin.plan(make(bk), 1920, 1080)) == module_crops(bk, ROWS)


@pytest.mark.parametrize("dtype", [np.int16, np.int64, np.uint16, np.float16])
def test_integer_and_small_float_arrays(bk, dtype):
    rows = [(100, 200, 300, 600), (400, 250, 500, 550)]
    assert plan_bits(kavrelin.plan(np.array(rows, dtype=dtype), 1920, 1080)) == module_crops(
        bk, rows
    )


@pytest.mark.parametrize(
    "boxes, message",
    [
        (np.zeros((3,)), "shape"),
        (np.zeros((2, 3)), "shape"),
        (np.zeros((2, 4), dtype=complex), "real numbers"),
        (np.array([["a", "b", "c", "d"]]), "real numbers"),
        ([(1, 2, 3)], "box 0"),
        ([(1, 2, 3, 4), (1, 2, "x", 4)], "box 1"),
        ([(1, 2, 3, 4), None], "box 1"),
        ("1234", "array of boxes"),
        (5, "array of boxes"),
    ],
    ids=[
        "1d",
        "three-columns",
        "complex",
        "strings",
        "three-numbers",
        "word",
        "none",
        "str",
        "int",
    ],
)
def test_refused_boxes_name_the_problem(boxes, message):
    with pytest.raises(kavrelin.SceneError, match=message):
        kavrelin.plan(boxes, 1920, 1080)


@pytest.mark.parametrize("boxes", [[], (), np.zeros((0, 4)), np.zeros((0,))])
def test_no_people_no_crops(boxes):
    p = kavrelin.plan(boxes, 640, 480)
    assert (p.crops, p.members, p.left_out) == ((), (), ())


def test_config_as_object_or_mapping(bk):
    cfg = bk.Config()
    cfg.target_aspect_ratio = 2.0
    cfg.enable_aspect_ratio_fix = True
    want = module_crops(bk, ROWS, cfg=cfg)
    assert plan_bits(kavrelin.plan(ROWS, 1920, 1080, config=cfg)) == want
    assert plan_bits(kavrelin.plan(ROWS, 1920, 1080, config={"target_aspect_ratio": 2})) == want
    settings = dict(max_crop_size=300, padding=5)
    assert plan_bits(kavrelin.plan(ROWS, 1920, 1080, **settings)) == module_crops(
        bk, ROWS, **settings
    )


@pytest.mark.parametrize(
    "config, message",
    [
        ({"threshold": 0.5}, "unknown Config field 'threshold'; valid fields: w_diou, "),
        ({"nms_threshold": "high"}, "must be a number"),
        ({"enable_aspect_ratio_fix": 1}, "true or false"),
    ],
)
def test_refused_config(config, message):
    with pytest.raises(kavrelin.SceneError, match=message):
        kavrelin.plan(ROWS, 1920, 1080, config=config)


@pytest.mark.parametrize(
    "width, ok",
    [
        (1920, True),
        (1920.0, True),
        (1920.5, False),
        (True, False),
        (2**31, False),
        ("1920", False),
        (2**31 - 1, True),
    ],
)
def test_image_size_must_be_an_int32(width, ok):
    if ok:
        kavrelin.plan(ROWS, width, 1080)
    else:
        with pytest.raises(kavrelin.SceneError, match="width"):
            kavrelin.plan(ROWS, width, 1080)


def test_members_and_people_left_out():
    rows = [
        (100, 200, 300, 600),
        (400, 250, 500, 550),
        (2000, 100, 2100, 200),  # right of the image: its crop is moved in and misses it
        (math.nan, 100, 200, 200),
        (300, 300, 250, 250),  # inverted: its corners are what must be inside
        (420, 300, math.nan, 400),  # a NaN second in a pair of edges
    ]
    p = kavrelin.plan(rows, 1920, 1080)
    assert p.crops[0] == (70, 170, 530, 630)
    assert p.members[0] == (0, 1, 4)
    assert p.left_out == (
        kavrelin.LeftOut(2, "lies wholly outside the image"),
        kavrelin.LeftOut(3, "has a NaN coordinate"),
        kavrelin.LeftOut(5, "has a NaN coordinate"),
    )
    assert all(i not in m for m in p.members for i in (2, 3, 5))


def test_plans_are_frozen():
    p = kavrelin.plan(ROWS, 1920, 1080)
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.crops = ()


@pytest.mark.parametrize(
    "change",
    [
        {},
        {"crops": ()},
        {"dropped": (9,)},
        {"fields": {"image": "b.jpg"}},
        {"left_out": (kavrelin.LeftOut(0, "lies in no single crop"),)},
    ],
    ids=["same", "crops", "dropped", "fields", "left_out"],
)
def test_plans_compare_hash_copy_and_pickle_by_their_fields(change):
    p = kavrelin.plan(ROWS + [(math.nan, 0, 1, 1)], 1920, 1080)
    p = copy.replace(p, fields={"image": "a.jpg"})
    other = copy.replace(p, **change)
    assert (other == p) == (not change)
    assert all(
        getattr(other, k) == change.get(k, getattr(p, k))
        for k in ("width", "height", "crops", "members", "left_out", "dropped")
    )
    assert dict(other.fields) == change.get("fields", {"image": "a.jpg"})
    assert pickle.loads(pickle.dumps(other)) == other
    assert eval(repr(other.left_out), {"LeftOut": kavrelin.LeftOut}) == other.left_out
    if change in ({}, {"fields": {"image": "b.jpg"}}):  # the fields are not hashed
        assert hash(other) == hash(p)
    with pytest.raises(TypeError):
        copy.replace(p, crop=())


def test_planning_loads_no_machinery():
    # dataclasses brings inspect and ast; typing, json (with re) and collections.abc are as
    # heavy: planning needs none of them, writing a plan as JSON loads json.
    code = (
        "import sys, kavrelin; kavrelin.plan([(1, 2, 3, 4)], 10, 10); "
        "kavrelin.plan([kavrelin.BBox(0.1, 0.2, 0.3, 0.4)], 10, 10, padding=0).to_dict(); "
        "print(' '.join(m for m in ('dataclasses', 'inspect', 'ast', 'typing', 'json', 're', "
        "'collections.abc', 'numbers') if m in sys.modules))"
    )
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.split() == []


def strict_json(text):
    def refuse(name):
        raise ValueError(f"{name} is not standard JSON")

    return json.loads(text, parse_constant=refuse)


def test_json_round_trip_is_exact_and_standard():
    # An infinitely wide box gives a crop with infinite and NaN coordinates.
    rows = [(0.1, 0.2, 50.7, 90.3), (0, 0, math.inf, 10), (136.0, 208.0, 210.364, 361.95)]
    p = kavrelin.plan(rows, 1920, 1080)
    text = p.to_json()
    data = strict_json(text)
    assert ["-Infinity", 0.0, "NaN", 1080.0] in data["crops"]
    back = kavrelin.Plan.from_json(text)
    assert [float32_bits(c) for c in back.crops] == plan_bits(p)
    assert (back.members, back.left_out, back.width, back.height) == (
        p.members,
        p.left_out,
        p.width,
        p.height,
    )
    assert kavrelin.Plan.from_dict(p.to_dict()).to_json() == text


def test_non_finite_scene_fields_are_written_as_plans_write_them():
    """Plan.to_json, the plan command's lines and the tuning page's data write a NaN or an
    infinity among a scene's own fields alike, as standard JSON."""
    from kavrelin.jsonlines import _std_dumps
    from kavrelin.tune import _standard_json

    fields = {"score": math.nan, "range": [math.inf, -math.inf, 1.5], "note": {"x": math.nan}}
    p = kavrelin.Plan.from_dict({**fields, **kavrelin.plan([(10, 10, 50, 90)], 640, 480).to_dict()})
    written = {"score": "NaN", "range": ["Infinity", "-Infinity", 1.5], "note": {"x": "NaN"}}
    assert {k: strict_json(p.to_json())[k] for k in fields} == written
    assert {k: strict_json(_std_dumps(p.to_dict()))[k] for k in fields} == written
    assert _standard_json(fields) == written


@pytest.mark.parametrize(
    "text",
    [
        '{"width": 1}',
        '{"width": 1, "height": 2, "crops": [[1, 2]], "members": [], "left_out": []}',
        "[]",
    ],
)
def test_from_json_refuses_what_is_not_a_plan(text):
    with pytest.raises(ValueError, match="not a plan"):
        kavrelin.Plan.from_json(text)


class Index:
    """Anything with __index__ is an integer."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("name", ["width", "height", "max_crop_size", "padding"])
@pytest.mark.parametrize(
    "make",
    [np.int64, np.int32, np.uint16, np.float32, np.float64, float, Index],
    ids=["int64", "int32", "uint16", "float32", "float64", "float", "index"],
)
def test_sizes_and_settings_take_any_integral_number(bk, name, make):
    values = {"width": 1920, "height": 1080, "max_crop_size": 640, "padding": 12}
    want = kavrelin.plan(ROWS, **values)
    got = kavrelin.plan(ROWS, **{**values, name: make(values[name])})
    assert plan_bits(got) == plan_bits(want) and (got.width, got.height) == (1920, 1080)
    [from_many] = kavrelin.plan_many([{"boxes": ROWS, **{**values, name: make(values[name])}}])
    assert plan_bits(from_many) == plan_bits(want)


def test_the_least_image_is_one_pixel():
    p = kavrelin.plan([(0, 0, 1, 1)], 1, 1)
    assert (p.width, p.height) == (1, 1) and p.pixel_crops == ((0, 0, 1, 1),)


@pytest.mark.parametrize(
    "name, value, ok",
    [
        ("padding", -(2**31), True),
        ("padding", -(2**31) - 1, False),
        ("max_crop_size", 2**31 - 1, True),
        ("max_crop_size", 2**31, False),
        ("max_crop_size", -(2**31), True),
        ("padding", 2**31 - 1, True),
    ],
)
def test_settings_take_the_whole_int32_range(name, value, ok):
    if ok:
        kavrelin.plan(ROWS, 1920, 1080, **{name: value})
    else:
        with pytest.raises(kavrelin.SceneError, match=f"{name} .* outside the 32-bit range"):
            kavrelin.plan(ROWS, 1920, 1080, **{name: value})


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("width", np.float32(1920.5), "width must be a whole number, not np.float32"),
        ("height", 1080.25, "height must be a whole number, not 1080.25"),
        ("padding", np.True_, "padding must be an integer, not "),
        ("max_crop_size", None, "max_crop_size must be an integer, not null"),
        ("width", [1920], "width must be an integer, not an array"),
        ("width", 0, "width must be at least 1, not 0"),
        ("width", -640, "width must be at least 1, not -640"),
        ("height", np.int64(0), "height must be at least 1, not 0"),
    ],
    ids=[
        "float32-fraction",
        "fraction",
        "numpy-bool",
        "null",
        "array",
        "zero",
        "negative",
        "numpy-zero",
    ],
)
def test_refused_sizes_say_why(name, value, message):
    values = {"width": 1920, "height": 1080, name: value}
    with pytest.raises(kavrelin.SceneError, match=message.replace("(", r"\(")):
        kavrelin.plan(ROWS, **values)


@pytest.mark.parametrize(
    "boxes, message",
    [
        ([(1, 2, 3, 4), (True, 2, 3, 4)], "box 1: true is not a number"),
        ([(1, 2, None, 4)], "box 0: null is not a number"),
        ([{"x1": 1, "y1": 2, "x2": 3, "y2": 4}], "box 0 is an object; a box is an array"),
        ({"boxes": []}, "boxes must be an array of boxes, not an object"),
        (None, "boxes must be an array of boxes, not null"),
        ([(1, 2, 3, 10**400)], "box 0: 1000.* is too large"),
    ],
    ids=["true", "null", "object-box", "object", "null-boxes", "huge-int"],
)
def test_messages_speak_json(boxes, message):
    with pytest.raises(kavrelin.SceneError, match=message):
        kavrelin.plan(boxes, 1920, 1080)


def test_dropped_boxes_survive_json_and_old_plans_read():
    p = kavrelin.plan(
        [(100, 200, 300, 600, 0.1), (400, 250, 500, 550, 0.9)], 1920, 1080, min_score=0.5
    )
    assert p.dropped == (0,) and p.members == ((1,),)
    assert kavrelin.Plan.from_json(p.to_json()) == p
    old = p.to_dict()
    del old["dropped"]
    assert kavrelin.Plan.from_dict(old).dropped == ()


# Modules that planning does without, loaded only when pictures, batches or the command line are
# used: each costs the start of every script that plans.
HEAVY = [
    "kavrelin.drawing",
    "kavrelin.photos",
    "kavrelin.video",
    "kavrelin.batch",
    "kavrelin.cli",
    "kavrelin.output_folder",
    "kavrelin.cropping",
    "kavrelin.cli.crop",
    "kavrelin.cli.draw",
    "kavrelin.cli.video",
    "kavrelin.cli.reframe",
    "kavrelin.cli.detect",
    "kavrelin.cli.detector",
    "kavrelin.detect",
    "torch",
    "onnxruntime",
    "cv2",
    "huggingface_hub",
    "kavrelin.tune",
    "multiprocessing",
    "concurrent.futures",
    "urllib",
    "http.client",
    "http.server",
    "xml.sax",
    "html",
    "numpy",
    "PIL",
    "av",
    "tqdm",
]


def heavy_loaded(code):
    import subprocess
    import sys

    code += f"\nimport sys; print(' '.join(m for m in {HEAVY!r} if m in sys.modules))"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return run.stdout.split()


@pytest.mark.parametrize(
    "use, loads",
    [
        ("kavrelin.plan([(1, 2, 3, 4)], 10, 10)", []),
        ("kavrelin.draw", ["kavrelin.drawing"]),
        ("list(kavrelin.plan_many([]))", ["kavrelin.batch"]),
        # Forked over pipes (Linux, one thread): no executor, no multiprocessing.
        ("list(kavrelin.plan_many([], jobs=2))", ["kavrelin.batch"]),
    ],
    ids=["plan", "draw", "plan_many-in-process", "plan_many-workers"],
)
def test_import_loads_what_is_used(use, loads):
    assert heavy_loaded(f"import sys, kavrelin; {use}") == [m for m in HEAVY if m in loads]


# Each command loads what it uses, and only that, on top of the command line itself: a
# command's options that need a heavy module to be described are added when it runs, and no
# other command's module is loaded (the whole parser, for --help, loads them all).
@pytest.mark.parametrize(
    "args, loads",
    [
        (
            ["--help"],
            [
                "kavrelin.batch",
                "kavrelin.cropping",
                "kavrelin.cli.crop",
                "kavrelin.cli.draw",
                "kavrelin.cli.video",
                "kavrelin.cli.reframe",
                "kavrelin.cli.detect",
                "kavrelin.cli.detector",
            ],
        ),
        (["plan", "EMPTY"], ["kavrelin.batch"]),
        (["plan", "EMPTY", "--jobs", "2"], ["kavrelin.batch"]),
        (["draw", "--help"], ["kavrelin.drawing", "kavrelin.cli.draw"]),
        (
            ["crop", "--help"],
            ["kavrelin.batch", "kavrelin.photos", "kavrelin.cropping", "kavrelin.cli.crop"],
        ),
        (["video", "--help"], ["kavrelin.video", "kavrelin.cli.video"]),
        (["tune", "--help"], []),
        (["reframe", "--help"], ["kavrelin.video", "kavrelin.cli.video", "kavrelin.cli.reframe"]),
        (["detect", "--help"], ["kavrelin.cli.detect"]),
        (["detector", "export", "--help"], ["kavrelin.cli.detector"]),
    ],
    ids=[
        "help",
        "plan",
        "plan-workers",
        "draw-help",
        "crop-help",
        "video-help",
        "tune-help",
        "reframe-help",
        "detect-help",
        "detector-help",
    ],
)
def test_commands_load_what_they_use(tmp_path, args, loads):
    empty = tmp_path / "empty.jsonl"
    empty.write_bytes(b"")
    args = [str(empty) if a == "EMPTY" else a for a in args]
    code = (
        "import contextlib, io, sys\nfrom kavrelin.cli import main\n"
        f"with contextlib.redirect_stdout(io.StringIO()), contextlib.suppress(SystemExit):\n"
        f"    main({args!r})"
    )
    assert heavy_loaded(code) == [m for m in HEAVY if m in loads + ["kavrelin.cli"]]


def test_unknown_names_are_attribute_errors():
    with pytest.raises(AttributeError, match="has no attribute 'plan_everything'"):
        kavrelin.plan_everything  # noqa: B018
    assert {"plan_many", "draw", "Unplanned"} <= set(dir(kavrelin))
