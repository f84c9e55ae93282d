"""The kavrelin command line: plan, draw and demo."""

import json
import subprocess
import sys

import pytest
from conftest import CTRL_C_ON

import kavrelin
from kavrelin.cli import main

GOOD = {"width": 1920, "height": 1080, "boxes": [[100, 200, 300, 600], [400, 250, 500, 550]]}
FAR = {"width": 1920, "height": 1080, "boxes": [[0, 0, 50, 100], [1700, 0, 1750, 100]]}


def write_lines(path, lines):
    path.write_text(
        "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines)
    )
    return path


def flat(record):
    """A plan record's own fields and kavrelin's side by side, as the tests compare them."""
    return {**{k: v for k, v in record.items() if k != "kavrelin"}, **record["kavrelin"]}


def read_plans(path):
    return [flat(json.loads(line)) for line in path.read_text().splitlines()]


def test_plan_writes_one_plan_a_line_in_input_order(tmp_path):
    scenes = write_lines(tmp_path / "in.jsonl", [GOOD, FAR, "", GOOD])
    out = tmp_path / "out.jsonl"
    assert main(["plan", str(scenes), "-o", str(out)]) == 0
    records = read_plans(out)
    assert [r["line"] for r in records] == [1, 2, 4]
    for record, scene in zip(records, [GOOD, FAR, GOOD], strict=True):
        del record["line"]
        assert record.pop("boxes") == scene["boxes"]
        assert record == kavrelin.plan(scene["boxes"], 1920, 1080).to_dict()


@pytest.mark.parametrize(
    "line, message",
    [
        ("{not json", "not JSON"),
        ({"width": 1920, "boxes": []}, "missing 'height'"),
        ({"width": "wide", "height": 1080, "boxes": []}, "width must be an integer"),
        ({"width": 1920, "height": 1080, "boxes": [[1, 2, 3]]}, "box 0: a box has 4 numbers"),
        ({"width": 1920, "height": 1080, "boxes": [[1, 2, "x", 4]]}, 'box 0: "x" is not a number'),
        ({"width": 1920, "height": 1080, "boxes": 7}, "boxes must be an array of boxes, not 7"),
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
    assert f"in.jsonl:2: {message}" in err and "kavrelin plan: 1 line not planned" in err
    assert [r["line"] for r in read_plans(out)] == [1, 3]


def test_unreadable_input_is_a_message_not_a_traceback(tmp_path, capsys):
    assert main(["plan", str(tmp_path / "missing.jsonl")]) == 1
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
    args = [
        "plan",
        str(scenes),
        "-o",
        str(out),
        "--padding",
        "5",
        "--set",
        "nms_threshold=0.9",
        "--set",
        "enable_aspect_ratio_fix=no",
    ]
    assert main(args) == 0
    first, second = read_plans(out)
    assert first["crops"] == [
        list(c)
        for c in kavrelin.plan(
            GOOD["boxes"],
            1920,
            1080,
            padding=5,
            config={"nms_threshold": 0.9, "enable_aspect_ratio_fix": False},
        ).crops
    ]
    assert second["crops"] == GOOD["boxes"]  # no padding, no reshaping: the boxes themselves


@pytest.mark.parametrize(
    "setting", ["colour=red", "nms_threshold", "w_diou=lots", "enable_aspect_ratio_fix=maybe"]
)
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
    run = subprocess.run(
        [sys.executable, "-m", "kavrelin", "plan", "-"],
        input=scenes.read_text(),
        capture_output=True,
        text=True,
        check=True,
    )
    assert run.stdout == one.read_text()


def test_draw_writes_svg_and_png(tmp_path, capsys):
    scene = tmp_path / "scene.json"
    scene.write_text(json.dumps({**GOOD, "boxes": GOOD["boxes"] + [[2000, 0, 2100, 100]]}))
    for name in ("out.svg", "out.png"):
        assert main(["draw", str(scene), "-o", str(tmp_path / name)]) == 0
        assert (tmp_path / name).stat().st_size > 0
    assert "2 crops, 1 left out" in capsys.readouterr().out
    assert main(["draw", str(scene), "-o", str(tmp_path / "out.gif")]) == 2
    assert "draws .svg, .png or .jpg pictures, not .gif" in capsys.readouterr().err


def label_classes(path):
    import xml.etree.ElementTree as ET

    return {
        r.get("class")
        for r in ET.parse(path).getroot().iter("{http://www.w3.org/2000/svg}rect")
        if r.get("class")
    }


@pytest.mark.parametrize(
    "choice, classes",
    [
        ([], {"crop-label", "person-label", "left-out-label"}),
        (["--labels", "all"], {"crop-label", "person-label", "left-out-label"}),
        (["--labels", "crops"], {"crop-label"}),
        (["--labels", "none"], set()),
    ],
    ids=["default", "all", "crops", "none"],
)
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
        "crowd-at-the-edge.svg",
        "three-groups.svg",
        "two-friends.svg",
    ]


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


def run_cli(args, stdin=None, **kwargs):
    if stdin is None:
        kwargs["stdin"] = subprocess.DEVNULL
    return subprocess.run(
        [sys.executable, "-m", "kavrelin", *args], input=stdin, capture_output=True, **kwargs
    )


def test_a_line_that_is_not_utf8_fails_alone(tmp_path, capsys):
    scenes = tmp_path / "in.jsonl"
    scenes.write_bytes(
        json.dumps(GOOD).encode()
        + b"\n"
        + b'{"width": "\xff"}\n'
        + json.dumps(FAR).encode()
        + b"\n"
    )
    out = tmp_path / "out.jsonl"
    assert main(["plan", str(scenes), "-o", str(out)]) == 1
    assert "in.jsonl:2: not UTF-8 text" in capsys.readouterr().err
    assert [r["line"] for r in read_plans(out)] == [1, 3]
    piped = run_cli(["plan"], stdin=scenes.read_bytes())
    assert piped.returncode == 1 and piped.stdout.decode() == out.read_text()
    assert piped.stderr.decode().startswith("<stdin>:2: not UTF-8 text\n")


@pytest.mark.parametrize("command", [["plan"], ["video", "--fps", "25"]], ids=["plan", "video"])
def test_every_line_reading_command_decodes_lines_alone(tmp_path, capsys, command):
    scenes = tmp_path / "in.jsonl"
    scenes.write_bytes(
        json.dumps(GOOD).encode()
        + b"\n"
        + b'{"width": "\xff"}\n'
        + json.dumps(FAR).encode()
        + b"\n"
    )
    out = tmp_path / "out.jsonl"
    assert main([*command, str(scenes), "-o", str(out)]) == 1
    assert f"{scenes}:2: not UTF-8 text\n" in capsys.readouterr().err
    assert [r["line"] for r in read_plans(out)] == [1, 3]


def test_a_byte_order_mark_is_dropped(tmp_path):
    scenes = tmp_path / "in.jsonl"
    scenes.write_bytes(b"\xef\xbb\xbf" + json.dumps(GOOD).encode() + b"\n")
    out = tmp_path / "out.jsonl"
    assert main(["plan", str(scenes), "-o", str(out)]) == 0
    assert [r["line"] for r in read_plans(out)] == [1]
    draw_out = tmp_path / "scene.svg"
    assert main(["draw", str(scenes), "-o", str(draw_out)]) == 0


@pytest.mark.parametrize(
    "line, message",
    [
        ({"width": None, "height": 1080, "boxes": []}, "width must be an integer, not null"),
        ({**GOOD, "boxes": [[True, 1, 2, 3]]}, "box 0: true is not a number"),
        ({**GOOD, "boxes": [{"x1": 1, "y1": 2, "x2": 3, "y2": 4}]}, "box 0 is an object"),
        ({**GOOD, "boxes": {"a": 1}}, "boxes must be an array of boxes, not an object"),
        ({**GOOD, "config": [1]}, "config must be an object of Config fields, not an array"),
        (
            [GOOD, FAR],
            "a scene is an object with width, height and boxes, not an array (one scene a line?)",
        ),
        ({**GOOD, "width": 0}, "width must be at least 1, not 0"),
    ],
    ids=["null", "true", "object-box", "object-boxes", "config-array", "array-of-scenes", "zero"],
)
def test_messages_name_json_values(tmp_path, capsys, line, message):
    scenes = write_lines(tmp_path / "in.jsonl", [line])
    assert main(["plan", str(scenes), "-o", str(tmp_path / "out")]) == 1
    assert f"in.jsonl:1: {message}" in capsys.readouterr().err


def test_doubtful_lines_are_planned_with_a_warning(tmp_path, capsys):
    tiny = {"width": 1920, "height": 1080, "boxes": [[0.1, 0.2, 0.3, 0.4]]}
    scenes = write_lines(tmp_path / "in.jsonl", [GOOD, tiny])
    out = tmp_path / "out.jsonl"
    assert main(["plan", str(scenes), "-o", str(out), "--jobs", "2"]) == 0
    assert capsys.readouterr().err == (
        f"{scenes}:2: warning: every box lies within 0-1, as if normalised: pass normalized=True "
        "(--normalized) if they are fractions of the image size\n"
    )
    assert [r["line"] for r in read_plans(out)] == [1, 2]
    only_tiny = write_lines(tmp_path / "tiny.jsonl", [tiny])
    assert main(["plan", str(only_tiny), "-o", str(out), "--normalized"]) == 0
    assert capsys.readouterr().err == ""


def test_box_options_on_the_command_line(tmp_path):
    rows = [[100, 200, 200, 400, 0.9, 0], [400, 250, 100, 300, 0.3, 0], [900, 300, 50, 50, 0.8, 2]]
    scenes = write_lines(tmp_path / "in.jsonl", [{"width": 1920, "height": 1080, "boxes": rows}])
    out = tmp_path / "out.jsonl"
    assert (
        main(
            [
                "plan",
                str(scenes),
                "-o",
                str(out),
                "--box-format",
                "xywh",
                "--min-score",
                "0.5",
                "--classes",
                "0,1",
            ]
        )
        == 0
    )
    [record] = read_plans(out)
    del record["line"]
    # The boxes as given, in pixel corners and not filtered: what the plan's indices refer to.
    assert record.pop("boxes") == [[100, 200, 300, 600], [400, 250, 500, 550], [900, 300, 950, 350]]
    assert (
        record
        == kavrelin.plan(
            rows, 1920, 1080, box_format="xywh", min_score=0.5, classes=[0, 1]
        ).to_dict()
    )
    assert record["dropped"] == [1, 2]


@pytest.mark.parametrize(
    "args, content, message",
    [
        (
            ["plan", "{dir}/missing.jsonl"],
            None,
            'kavrelin plan: "{dir}/missing.jsonl": No such file or directory',
        ),
        (
            ["plan", "{dir}/pretty.json"],
            '[\n  {"width": 1920,\n   "height": 1080}\n]\n',
            "{dir}/pretty.json:1: not JSON lines: this looks like one JSON document over many lines",
        ),
        (
            ["draw", "{dir}/scenes.jsonl", "-o", "{dir}/o.svg"],
            json.dumps(GOOD) + "\n" + json.dumps(FAR) + "\n",
            "{dir}/scenes.jsonl:2: draw takes one scene, and more follows the first",
        ),
        (
            ["draw", "{dir}/scene.json", "-o", "{dir}/o.svg"],
            '{"width": ',
            "{dir}/scene.json:1: not JSON",
        ),
        (
            ["draw", "{dir}/scene.json", "-o", "{dir}/o.svg"],
            json.dumps({**GOOD, "height": -1}),
            "{dir}/scene.json: height must be at least 1, not -1",
        ),
        (
            ["plan", "{dir}/in.jsonl", "-o", "{dir}/no/such/dir/out.jsonl"],
            json.dumps(GOOD) + "\n",
            'kavrelin plan: "{dir}/no/such/dir/out.jsonl": No such file or directory',
        ),
    ],
    ids=[
        "missing",
        "pretty-printed",
        "draw-jsonl",
        "draw-not-json",
        "draw-bad-scene",
        "no-output-dir",
    ],
)
def test_every_failure_is_one_line_with_status_1(tmp_path, args, content, message):
    args = [a.format(dir=tmp_path) for a in args]
    if content is not None:
        (tmp_path / pathlib_name(args)).write_text(content)
    run = run_cli(args, text=True)
    assert (run.returncode, run.stderr) == (
        1,
        message.format(dir=tmp_path) + run.stderr.split(message.format(dir=tmp_path), 1)[-1],
    )
    assert run.stderr.count("\n") == 1 and "Traceback" not in run.stderr


def pathlib_name(args):
    """The file a case writes: the input of plan and draw, the output of demo."""
    import pathlib

    return pathlib.Path(args[2] if args[0] == "demo" else args[1]).name


@pytest.mark.parametrize(
    "args, usage",
    [
        (["plan", "--jobs", "-1"], "usage: kavrelin plan"),
        (["plan", "--classes", "people"], "usage: kavrelin plan"),
        (["draw", "-", "-o", "-", "--box-format", "ltrb"], "usage: kavrelin draw"),
    ],
    ids=["jobs", "classes", "box-format"],
)
def test_argument_mistakes_show_the_subcommand_usage(args, usage):
    run = run_cli(args, text=True)
    assert run.returncode == 2 and run.stderr.startswith(usage)


def test_version_on_the_command_line_and_in_the_package():
    import importlib.metadata

    assert kavrelin.__version__ == importlib.metadata.version("kavrelin")
    run = run_cli(["--version"], text=True)
    assert run.returncode == 0 and run.stdout == f"kavrelin {kavrelin.__version__}\n"


def test_draw_reads_standard_input_and_writes_standard_output():
    run = run_cli(["draw", "-", "-o", "-"], stdin=json.dumps(GOOD).encode())
    assert run.returncode == 0 and run.stderr == b""
    assert run.stdout.startswith(b"<svg") and b"crop 1" in run.stdout


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs a pseudo-terminal")
def test_plan_does_not_wait_silently_on_a_terminal():
    import os
    import pty

    main_side, terminal = pty.openpty()
    try:
        run = subprocess.run(
            [sys.executable, "-m", "kavrelin", "plan"],
            stdin=terminal,
            capture_output=True,
            text=True,
            timeout=60,
        )
    finally:
        os.close(terminal)
        os.close(main_side)
    assert run.returncode == 1
    assert run.stderr.startswith(
        "kavrelin plan: no SCENES.jsonl given, and standard input is a terminal"
    )


def test_ctrl_c_keeps_what_was_planned_and_exits_130():
    import signal

    child = subprocess.Popen(
        [sys.executable, "-m", "kavrelin", "plan", "-"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        bufsize=0,
        **CTRL_C_ON,
    )
    lines = [json.dumps(GOOD), json.dumps(FAR)] * 40
    child.stdin.write(("\n".join(lines) + "\n").encode())
    child.stdin.flush()
    # Standard input stays open, so the run waits for more: every line sent is planned first.
    got = [child.stdout.readline() for _ in lines]
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 130 and err == b""
    assert [json.loads(g)["kavrelin"]["line"] for g in got] == list(range(1, 81)) and out == b""


def test_ctrl_c_with_workers_prints_no_traceback(tmp_path):
    import os
    import signal
    import time

    scenes = write_lines(tmp_path / "in.jsonl", [GOOD, FAR] * 2000)
    # In a session of its own, so that Ctrl-C can go to the whole group, workers included, as a
    # terminal sends it.
    child = subprocess.Popen(
        [sys.executable, "-m", "kavrelin", "plan", str(scenes), "--jobs", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        bufsize=0,
        start_new_session=True,
        **CTRL_C_ON,
    )
    first = child.stdout.readline()  # the workers are running
    time.sleep(0.2)
    os.killpg(child.pid, signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode in (0, 130) and err == b""
    # What was written is whole lines, in input order.
    lines = [json.loads(line)["kavrelin"]["line"] for line in (first + out).splitlines()]
    assert lines == list(range(1, len(lines) + 1))


def test_plans_are_the_same_bytes_whichever_json_library_writes_them(tmp_path, monkeypatch):
    pytest.importorskip("orjson")
    from conftest import real_scenes

    import kavrelin.cli.lines as cli
    from kavrelin import jsonlines

    odd = [
        {"width": 1920, "height": 1080, "boxes": [[0.1, 0.2, 50.7, 90.3], [0, 0, "Infinity", 10]]},
        {"width": 1920, "height": 1080, "boxes": [[1e-7, 3.3, 1e30, 1e30], ["NaN", 1, 2, 3]]},
        '{"width": 640, "height": 480, "boxes": [[NaN, 1, 2, 3], [10, 20, 30, 40]]}',
        {"width": 2**31 - 1, "height": 7, "boxes": [[-0.0, 0.5, 12345.678, 2.5e-3, 0.9, 1]]},
        # What plain JSON cannot carry, in a scene's own fields: each written one way.
        '{"width": 640, "height": 480, "boxes": [[1, 2, 3, 4]], "nan": NaN, "huge": 1e400, '
        '"low": -Infinity, "big": 123456789012345678901234567890, "neg": -9223372036854775809, '
        '"lone": "\\ud800 and \\udfff", "tiny": 1e-7, "none": null}',
    ]
    scenes = write_lines(
        tmp_path / "in.jsonl", (real_scenes("citypersons-scenes.jsonl", 400) or []) + odd
    )
    assert cli.loads_line is not jsonlines._std_loads  # orjson is in use
    loads_with_orjson = cli.loads_line
    written = {}
    for library in ("orjson", "json"):
        if library == "json":
            monkeypatch.setattr(cli, "loads_line", jsonlines._std_loads)
            monkeypatch.setattr(cli, "dumps_line", jsonlines._std_dumps)
        out = tmp_path / f"{library}.jsonl"
        assert main(["plan", str(scenes), "-o", str(out)]) == 0
        written[library] = out.read_bytes()
    assert written["orjson"] == written["json"]
    # And each reads back to the same values, bit for bit (repr tells -0.0 from 0.0), with
    # either library.
    for line in written["json"].splitlines():
        assert repr(json.loads(line)) == repr(loads_with_orjson(line.decode()))
        line.decode("utf-8")  # valid UTF-8: a lone surrogate is written as its escape
    last = json.loads(written["json"].splitlines()[-1])
    assert {k: last[k] for k in ("nan", "huge", "low", "big", "neg", "lone", "tiny")} == {
        "nan": "NaN",
        "huge": "Infinity",
        "low": "-Infinity",
        "big": 123456789012345678901234567890,
        "neg": -9223372036854775809,
        "lone": "\ud800 and \udfff",
        "tiny": 1e-7,
    }


# Every kind of line that the command tells apart, for the workers' blocks to cut anywhere; the
# limits are those that the test gives (--max-line-bytes 1500, --max-boxes 60).
MIXED = (
    b"\xef\xbb\xbf"
    + json.dumps(GOOD).encode()
    + b"\n\n   \n"
    + b'{"width": "\xff"}\n'
    + json.dumps(FAR).encode()
    + b"\r\n"
    + b"{not json\n"
    + json.dumps({**GOOD, "boxes": [[0.1, 0.2, 0.3, 0.4]]}).encode()
    + b"\n"
    + json.dumps({"width": 1920, "boxes": []}).encode()
    + b"\n"
    + json.dumps({**GOOD, "boxes": [[i, i, i + 40, i + 80] for i in range(0, 800, 16)]}).encode()
    + b"\n"
    # A string that its line's end cuts short: JSON's message depends on that end.
    + b'{"width": "abc\n'
    + json.dumps({**GOOD, "pad": "x" * 3000}).encode()
    + b"\n"
    + json.dumps({**GOOD, "boxes": [[i, 0, i + 1, 1] for i in range(61)]}).encode()
    + b"\n"
)
# The last line has no end: a scene, or a line past the limit.
LAST_LINES = {
    "scene": json.dumps(FAR).encode(),
    "too-long": json.dumps({**FAR, "pad": "y" * 2000}).encode(),
}


@pytest.mark.parametrize("last", sorted(LAST_LINES))
@pytest.mark.parametrize("block_size", [1, 5, 100, 64 * 1024], ids=lambda n: f"blocks-of-{n}")
@pytest.mark.parametrize("on_error", ["skip", "stop"])
def test_workers_write_what_this_process_writes(
    tmp_path, capsys, monkeypatch, block_size, on_error, last
):
    import kavrelin.cli.plan

    # Blocks smaller than a line or than the first, a line cut anywhere: as one process plans.
    monkeypatch.setattr(kavrelin.cli.plan, "block_size", lambda source, workers: block_size)
    scenes = tmp_path / "in.jsonl"
    scenes.write_bytes(MIXED + LAST_LINES[last])
    runs = {}
    for jobs in ("1", "2"):
        out = tmp_path / f"jobs{jobs}.jsonl"
        code = main(
            [
                "plan",
                str(scenes),
                "-o",
                str(out),
                "--jobs",
                jobs,
                "--on-error",
                on_error,
                "--max-line-bytes",
                "1500",
                "--max-boxes",
                "60",
            ]
        )
        runs[jobs] = (code, capsys.readouterr().err, out.read_bytes())
    assert runs["1"] == runs["2"]
    code, err, written = runs["2"]
    assert code == 1 and "in.jsonl:4: not UTF-8 text" in err
    assert ("in.jsonl:7: warning" in err) == (on_error == "skip")
    if on_error == "skip":
        assert "in.jsonl:10: not JSON: Invalid control character" in err
        assert "in.jsonl:11: a line of 3098 bytes, longer than the limit of 1500" in err
        assert "in.jsonl:12: 61 boxes, more than the limit of 60" in err
        assert ("in.jsonl:13: a line of 2092 bytes" in err) == (last == "too-long")
    assert written.count(b"\n") == (1 if on_error == "stop" else 4 + (last == "scene"))


# `kavrelin plan --jobs 2` with blocks of a given size, in a process of its own: there the
# workers are forked over pipes (a test process may run threads, and then start them another way).
FORKED_PLAN = """
import sys
import kavrelin.batch, kavrelin.cli.plan
from kavrelin.cli import main
assert kavrelin.batch._worker_start() is None, "not forked over pipes"
kavrelin.cli.plan.block_size = lambda source, workers: int(sys.argv[1])
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("block_size", [1, 100, 64 * 1024], ids=lambda n: f"blocks-of-{n}")
@pytest.mark.parametrize("on_error", ["skip", "stop"])
def test_forked_workers_write_what_this_process_writes(tmp_path, capsys, block_size, on_error):
    scenes = tmp_path / "in.jsonl"
    scenes.write_bytes(MIXED + LAST_LINES["too-long"])
    args = [
        "plan",
        str(scenes),
        "--on-error",
        on_error,
        "--max-line-bytes",
        "1500",
        "--max-boxes",
        "60",
        "-o",
    ]
    code = main(args + [str(tmp_path / "jobs1.jsonl"), "--jobs", "1"])
    alone = (code, capsys.readouterr().err, (tmp_path / "jobs1.jsonl").read_bytes())
    run = subprocess.run(
        [
            sys.executable,
            "-c",
            FORKED_PLAN,
            str(block_size),
            *args,
            str(tmp_path / "jobs2.jsonl"),
            "--jobs",
            "2",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (run.returncode, run.stderr, (tmp_path / "jobs2.jsonl").read_bytes()) == alone


def test_workers_never_hold_a_line_past_the_limit():
    import io

    from kavrelin.cli.lines import TooLong
    from kavrelin.cli.plan import line_blocks

    # The long line is read past in pieces and comes as its length; the lines around it, whole.
    data = b"ab\n" + b"x" * 5000 + b"\ncd\n" + b"y" * 3000
    blocks = list(line_blocks(io.BytesIO(data), "in.jsonl", 100, 1000))
    assert all(isinstance(b, TooLong) or len(b) <= 1100 for _, b in blocks)
    assert [b for _, b in blocks if isinstance(b, TooLong)] == [TooLong(5001), TooLong(3000)]
    assert b"".join(b for _, b in blocks if not isinstance(b, TooLong)) == b"ab\ncd\n"
    assert [n for n, b in blocks if isinstance(b, TooLong)] == [2, 4]


@pytest.mark.parametrize("kind", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_stop_signal_is_a_request_and_a_second_one_stops_at_once(kind):
    import signal

    from kavrelin.cli.stopping import stop_requests

    kind = getattr(signal, kind)
    # As from a terminal, where the signal has its default action (not so under nohup).
    before = signal.signal(kind, signal.SIG_DFL)
    try:
        with stop_requests() as stop:
            signal.raise_signal(kind)
            assert stop.is_set()  # asked for, not raised wherever the run happened to be
            with pytest.raises(KeyboardInterrupt):
                signal.raise_signal(kind)
        assert signal.getsignal(kind) == signal.SIG_DFL
    finally:
        signal.signal(kind, before)


def test_an_ignored_stop_signal_stays_ignored():
    """Under nohup (SIGHUP ignored), a closed terminal does not stop the run."""
    import signal

    from kavrelin.cli.stopping import stop_requests

    before = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        with stop_requests() as stop:
            assert signal.getsignal(signal.SIGHUP) == signal.SIG_IGN
            signal.raise_signal(signal.SIGHUP)
            assert not stop.is_set()
    finally:
        signal.signal(signal.SIGHUP, before)


@pytest.mark.parametrize("command", ["video", "reframe"])
def test_the_look_ahead_default_told_is_the_one_used(command, capsys):
    from kavrelin.video.plans import DEFAULT_LOOK_AHEAD

    with pytest.raises(SystemExit):
        main([command, "--help"])
    told = " ".join(capsys.readouterr().out.split())
    option = told[told.index("--look-ahead SECONDS how far") :]
    assert option[: option.index(" --")].count(f"(default {DEFAULT_LOOK_AHEAD:g}") == 1
