"""The kavrelin command line: plan, draw and demo."""

import json
import subprocess
import sys

import pytest

import kavrelin
from kavrelin.cli import main

GOOD = {"width": 1920, "height": 1080, "boxes": [[100, 200, 300, 600], [400, 250, 500, 550]]}
FAR = {"width": 1920, "height": 1080, "boxes": [[0, 0, 50, 100], [1700, 0, 1750, 100]]}


def write_lines(path, lines):
    path.write_text("".join((line if isinstance(line, str) else json.dumps(line)) + "\n"
                            for line in lines))
    return path


def read_plans(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_plan_writes_one_plan_a_line_in_input_order(tmp_path):
    scenes = write_lines(tmp_path / "in.jsonl", [GOOD, FAR, "", GOOD])
    out = tmp_path / "out.jsonl"
    assert main(["plan", str(scenes), "-o", str(out)]) == 0
    records = read_plans(out)
    assert [r["line"] for r in records] == [1, 2, 4]
    for record, scene in zip(records, [GOOD, FAR, GOOD]):
        del record["line"]
        assert record == kavrelin.plan(scene["boxes"], 1920, 1080).to_dict()


@pytest.mark.parametrize(
    "line, message",
    [
        ("{not json", "not JSON"),
        ({"width": 1920, "boxes": []}, "missing 'height'"),
        ({"width": "wide", "height": 1080, "boxes": []}, "width must be an integer"),
        ({"width": 1920, "height": 1080, "boxes": [[1, 2, 3]]}, "box 0: a box has 4 numbers"),
        ({"width": 1920, "height": 1080, "boxes": [[1, 2, "x", 4]]}, "box 0: 'x' is not a number"),
        ({"width": 1920, "height": 1080, "boxes": 7}, "boxes must be a sequence"),
        ({**GOOD, "config": {"colour": 1}}, "unknown Config field 'colour'; valid fields"),
        ([1, 2], "a scene is an object"),
    ],
    ids=["json", "missing", "width", "short-box", "word", "boxes", "setting", "array"],
)
def test_a_bad_line_is_reported_with_its_number_and_skipped(tmp_path, capsys, line, message):
    scenes = write_lines(tmp_path / "in.jsonl", [GOOD, line, FAR])
    out = tmp_path / "out.jsonl"
    assert main(["plan", str(scenes), "-o", str(out)]) == 1
    err = capsys.readouterr().err
    assert f"in.jsonl:2: {message}" in err and "1 line(s) not planned" in err
    assert [r["line"] for r in read_plans(out)] == [1, 3]


def test_unreadable_input_is_a_message_not_a_traceback(tmp_path, capsys):
    assert main(["plan", str(tmp_path / "missing.jsonl")]) == 2
    assert "missing.jsonl" in capsys.readouterr().err


def test_on_error_stop_keeps_what_was_planned_before(tmp_path, capsys):
    scenes = write_lines(tmp_path / "in.jsonl", [GOOD, FAR, "[]", GOOD, GOOD])
    out = tmp_path / "out.jsonl"
    assert main(["plan", str(scenes), "-o", str(out), "--on-error", "stop", "--jobs", "2"]) == 1
    assert [r["line"] for r in read_plans(out)] == [1, 2]
    assert "in.jsonl:3:" in capsys.readouterr().err


def test_settings_from_the_command_line_and_from_the_line(tmp_path):
    own = {**GOOD, "padding": 0, "config": {"enable_aspect_ratio_fix": False}}
    scenes = write_lines(tmp_path / "in.jsonl", [GOOD, own])
    out = tmp_path / "out.jsonl"
    args = ["plan", str(scenes), "-o", str(out), "--padding", "5", "--set", "nms_threshold=0.9",
            "--set", "enable_aspect_ratio_fix=no"]
    assert main(args) == 0
    first, second = read_plans(out)
    assert first["crops"] == [list(c) for c in kavrelin.plan(
        GOOD["boxes"], 1920, 1080, padding=5,
        config={"nms_threshold": 0.9, "enable_aspect_ratio_fix": False}).crops]
    assert second["crops"] == GOOD["boxes"]  # no padding, no reshaping: the boxes themselves


@pytest.mark.parametrize("setting", ["colour=red", "nms_threshold", "w_diou=lots",
                                     "enable_aspect_ratio_fix=maybe"])
def test_refused_settings_are_usage_errors(setting, capsys):
    with pytest.raises(SystemExit) as exit:
        main(["plan", "--set", setting])
    assert exit.value.code == 2
    assert "--set" in capsys.readouterr().err


def test_jobs_give_the_same_output_and_stdin_works(tmp_path):
    lines = [GOOD, FAR] * 40
    scenes = write_lines(tmp_path / "in.jsonl", lines)
    one, two = tmp_path / "one.jsonl", tmp_path / "two.jsonl"
    assert main(["plan", str(scenes), "-o", str(one)]) == 0
    assert main(["plan", str(scenes), "-o", str(two), "--jobs", "2"]) == 0
    assert one.read_text() == two.read_text()
    run = subprocess.run([sys.executable, "-m", "kavrelin", "plan", "-"], input=scenes.read_text(),
                         capture_output=True, text=True, check=True)
    assert run.stdout == one.read_text()


def test_draw_writes_svg_and_png(tmp_path, capsys):
    scene = tmp_path / "scene.json"
    scene.write_text(json.dumps({**GOOD, "boxes": GOOD["boxes"] + [[2000, 0, 2100, 100]]}))
    for name in ("out.svg", "out.png"):
        assert main(["draw", str(scene), "-o", str(tmp_path / name)]) == 0
        assert (tmp_path / name).stat().st_size > 0
    assert "2 crop(s), 1 left out" in capsys.readouterr().out
    assert main(["draw", str(scene), "-o", str(tmp_path / "out.gif")]) == 1
    assert "use .svg, .png or .jpg" in capsys.readouterr().err


def label_classes(path):
    import xml.etree.ElementTree as ET

    return {r.get("class") for r in ET.parse(path).getroot().iter("{http://www.w3.org/2000/svg}rect")
            if r.get("class")}


@pytest.mark.parametrize("choice, classes", [
    ([], {"crop-label", "person-label", "left-out-label"}),
    (["--labels", "all"], {"crop-label", "person-label", "left-out-label"}),
    (["--labels", "crops"], {"crop-label"}),
    (["--labels", "none"], set()),
], ids=["default", "all", "crops", "none"])
def test_draw_and_demo_take_labels(tmp_path, choice, classes):
    scene = tmp_path / "scene.json"
    scene.write_text(json.dumps({**GOOD, "boxes": GOOD["boxes"] + [[2000, 0, 2100, 100]]}))
    assert main(["draw", str(scene), "-o", str(tmp_path / "out.svg"), *choice]) == 0
    assert label_classes(tmp_path / "out.svg") == classes
    assert main(["demo", "-o", str(tmp_path / "demo"), *choice]) == 0
    # The sample that has people outside the image shows every kind of label.
    assert label_classes(tmp_path / "demo" / "crowd-at-the-edge.svg") == classes


def test_an_unknown_labels_choice_is_a_usage_error(tmp_path, capsys):
    with pytest.raises(SystemExit) as exit:
        main(["draw", "scene.json", "-o", str(tmp_path / "out.svg"), "--labels", "some"])
    assert exit.value.code == 2
    assert "--labels: invalid choice: 'some'" in capsys.readouterr().err


def test_demo_prints_the_samples_and_draws_them(tmp_path, capsys):
    assert main(["demo", "-o", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "two-friends" in out and "crop 1: (70, 170, 530, 630)" in out
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "crowd-at-the-edge.svg", "three-groups.svg", "two-friends.svg"]


def test_console_script_is_installed():
    run = subprocess.run([pathlib_bin("kavrelin"), "--help"], capture_output=True, text=True)
    assert run.returncode == 0 and "plan" in run.stdout and "demo" in run.stdout


def pathlib_bin(name):
    import pathlib

    return str(pathlib.Path(sys.executable).with_name(name))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs a pseudo-terminal")
def test_progress_bar_only_on_a_terminal(tmp_path):
    import fcntl
    import os
    import pty
    import struct
    import termios

    scenes = write_lines(tmp_path / "in.jsonl", [GOOD, FAR, GOOD])
    command = [sys.executable, "-m", "kavrelin", "plan", str(scenes), "-o", str(tmp_path / "o")]
    main_side, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    child = subprocess.Popen(command, stdin=terminal, stdout=terminal, stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            data = os.read(main_side, 4096)
        except OSError:  # the child closed the terminal
            break
        if not data:
            break
        shown += data
    os.close(main_side)
    assert child.wait() == 0
    assert b"3/3" in shown
    piped = subprocess.run(command, capture_output=True, text=True, check=True)
    assert piped.stderr == ""
