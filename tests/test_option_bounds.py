"""Every option at its limit and one step past it, on both sides: a limit is taken at exactly its
value and refused just past it, in the library's keywords and on the command line."""

import json
import math
import warnings

import pytest
from conftest import photo_scene as scene

import kavrelin
from kavrelin.cli import build_parser, main

SCENES = [
    {"width": 640, "height": 480, "boxes": [[10 * i, 20, 10 * i + 80, 300]]} for i in range(9)
]


@pytest.mark.parametrize(
    "options, refused",
    [
        ({"chunk_size": 0}, "chunk_size"),
        ({"chunk_size": -1}, "chunk_size"),
        ({"chunk_size": 0, "jobs": 2}, "chunk_size"),
        ({"chunk_size": 1}, None),
        ({"chunk_size": 1, "jobs": 2}, None),
        ({"jobs": -1}, "jobs"),
        ({"jobs": 0, "chunk_size": 4}, None),  # one worker per CPU
    ],
)
def test_plan_many_takes_its_limits_and_refuses_past_them(options, refused):
    if refused:
        with pytest.raises(ValueError, match=refused):
            kavrelin.plan_many(SCENES, **options)
        return
    got = [p.crops for p in kavrelin.plan_many(SCENES, **options)]
    assert got == [p.crops for p in kavrelin.plan_many(SCENES)] and len(got) == len(SCENES)


def parses(words):
    try:
        build_parser(words[0]).parse_args(words)
    except SystemExit as e:
        assert e.code == 2
        return False
    return True


CROP = ["crop", "s.jsonl", "--images", "photos", "--output", "out"]


@pytest.mark.parametrize(
    "words, taken",
    [
        ([*CROP, "--jobs", "0"], True),
        ([*CROP, "--jobs", "-1"], False),
        (["plan", "s.jsonl", "--jobs", "0"], True),
        (["plan", "s.jsonl", "--jobs", "-1"], False),
        ([*CROP, "--size", "1x1"], True),
        ([*CROP, "--size", "0x1"], False),
        ([*CROP, "--size", "1x0"], False),
        ([*CROP, "--max-side", "1"], True),
        ([*CROP, "--max-side", "0"], False),
        ([*CROP, "--quality", "1"], True),
        ([*CROP, "--quality", "100"], True),
        ([*CROP, "--quality", "0"], False),
        ([*CROP, "--quality", "101"], False),
        ([*CROP, "--max-boxes", "1"], True),
        ([*CROP, "--max-boxes", "0"], False),
        ([*CROP, "--max-line-bytes", "1"], True),
        ([*CROP, "--max-line-bytes", "0"], False),
        (["video", "f.jsonl", "--size", "1x1"], True),
        (["video", "f.jsonl", "--size", "0x1"], False),
        (["tune", "s.jsonl", "--port", "0"], True),
        (["tune", "s.jsonl", "--port", "65535"], True),
        (["tune", "s.jsonl", "--port", "-1"], False),
        (["tune", "s.jsonl", "--port", "65536"], False),
    ],
    ids=lambda v: " ".join(v[-2:]) if isinstance(v, list) else None,
)
def test_options_are_taken_at_their_limits_and_refused_past_them(words, taken, capsys):
    assert parses(words) == taken


def line_of(length, boxes=1):
    """A scene line of exactly ``length`` bytes (the newline not counted), with ``boxes`` boxes."""
    record = {
        **scene("a.png", boxes=[(100 + i, 100, 200 + i, 300) for i in range(boxes)]),
        "sequence": "s",
        "frame": 1,
        "fps": 25,
        "pad": "",
    }
    short = len(json.dumps(record))
    assert short <= length
    record["pad"] = "x" * (length - short)
    text = json.dumps(record)
    assert len(text.encode()) == length
    return text


@pytest.fixture
def photos(tmp_path, monkeypatch):
    from conftest import make_photo

    monkeypatch.chdir(tmp_path)
    make_photo(tmp_path / "photos" / "a.png")
    return tmp_path


COMMANDS = {
    "plan": lambda name: ["plan", name, "-o", "out.jsonl"],
    "video": lambda name: ["video", name, "-o", "out.jsonl"],
    "crop": lambda name: ["crop", name, "--images", "photos", "--output", "out"],
    "draw": lambda name: ["draw", name, "-o", "out.svg"],
}


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("limit, taken", [(400, True), (399, False)])
def test_a_line_of_exactly_the_byte_limit_is_read(photos, capsys, command, limit, taken):
    text = line_of(400)
    (photos / "in.jsonl").write_text(text if command == "draw" else text + "\n")
    status = main([*COMMANDS[command]("in.jsonl"), "--max-line-bytes", str(limit)])
    err = capsys.readouterr().err
    if taken:
        assert status == 0, err
    else:
        assert status == 1 and "longer than the limit of 399" in err, err


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("limit, taken", [(3, True), (2, False)])
def test_a_scene_of_exactly_the_box_limit_is_planned(photos, capsys, command, limit, taken):
    (photos / "in.jsonl").write_text(line_of(600, boxes=3) + "\n")
    status = main([*COMMANDS[command]("in.jsonl"), "--max-boxes", str(limit)])
    err = capsys.readouterr().err
    if taken:
        assert status == 0, err
    else:
        assert status == 1 and "3 boxes, more than the limit of 2" in err, err


@pytest.mark.parametrize(
    "options, taken",
    [
        (["--fps", "0.001"], True),
        (["--fps", "10000"], True),
        (["--fps", "0.000999"], False),
        (["--fps", "10000.01"], False),
        (["--fps", "0"], False),
        (["--fps", "inf"], False),
        (["--fps", "25", "--look-ahead", "0"], True),
        (["--fps", "25", "--look-ahead", "-0.01"], False),
        (["--fps", "25", "--look-ahead", "inf"], False),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else None,
)
def test_video_rates_and_look_ahead_at_their_limits(photos, capsys, options, taken):
    record = {k: v for k, v in json.loads(line_of(300)).items() if k != "fps"}
    (photos / "f.jsonl").write_text(json.dumps(record) + "\n")
    status = main(["video", "f.jsonl", "-o", "out.jsonl", *options])
    assert status == (0 if taken else 2), capsys.readouterr().err


# The library's reframe: each value at its limit is written, each just past it refused before
# anything is decoded.
@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    pytest.importorskip("av")
    from test_paths import tiny_video

    folder = tmp_path_factory.mktemp("tiny")
    entries = tiny_video(folder / "in.mp4")
    return folder, entries


@pytest.mark.parametrize(
    "options, refused",
    [
        ({"crf": 0}, None),
        ({"crf": 51}, None),
        ({"crf": -1}, "crf"),
        ({"crf": 52}, "crf"),
        ({"look_ahead": 0}, None),
        ({"look_ahead": -0.01}, "look_ahead"),
        ({"look_ahead": math.inf}, "look_ahead"),
        ({"min_length": 0, "crops": "all"}, None),
        ({"min_length": -0.01, "crops": "all"}, "min_length"),
        ({"min_length": math.inf, "crops": "all"}, "min_length"),
        ({"size": (2, 2)}, None),
        ({"size": (16384, 2)}, None),
        ({"size": (2, 16384)}, None),
        ({"size": (16386, 2)}, "at most 16384"),
        ({"size": (2, 16386)}, "at most 16384"),
        ({"size": (0, 2)}, "size"),
        ({"size": (3, 2)}, "even"),
    ],
    ids=lambda v: repr(v) if isinstance(v, dict) else None,
)
def test_reframe_takes_its_limits_and_refuses_past_them(tiny, tmp_path, options, refused):
    folder, entries = tiny
    options = {"size": (32, 48), **options}
    if refused:
        with pytest.raises(ValueError, match=refused):
            kavrelin.reframe(folder / "in.mp4", tmp_path / "out.mp4", detections=entries, **options)
        assert list(tmp_path.iterdir()) == []
        return
    written = kavrelin.reframe(
        folder / "in.mp4", tmp_path / "out.mp4", detections=entries, **options
    )
    assert written and all(w.path.is_file() for w in written)


def test_a_crop_track_of_exactly_the_minimum_length_is_written(tiny, tmp_path):
    folder, entries = tiny
    [whole] = kavrelin.reframe(
        folder / "in.mp4",
        tmp_path / "out.mp4",
        size=(32, 48),
        detections=entries,
        crops="all",
        min_length=0,
        find_cuts=False,
    )
    frames = whole.last_frame - whole.first_frame + 1
    assert frames >= 3
    for length, written in [
        (frames / 25, True),
        ((frames - 0.5) / 25, True),
        ((frames + 0.5) / 25, False),
        ((frames + 1) / 25, False),
    ]:
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            got = kavrelin.reframe(
                folder / "in.mp4",
                tmp_path / "out.mp4",
                size=(32, 48),
                detections=entries,
                crops="all",
                min_length=length,
                find_cuts=False,
            )
        assert len(got) == (1 if written else 0), length
