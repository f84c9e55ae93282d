"""What every command does with a mistake or a fault: one row a case, with the exit status, the
first line it prints (after the usage, for a mistake in the arguments: status 2) and what must
be on disk afterwards. Nothing the user owns is changed by a run that fails."""

import fnmatch
import json
import os
import shutil
import sys
import threading

import pytest
from conftest import make_photo

from kavrelin.cli import main

av = pytest.importorskip("av")
np = pytest.importorskip("numpy")

W, H, FRAMES = 160, 120, 100
SCENE = {"width": 640, "height": 480, "boxes": [[100, 100, 200, 300], [420, 80, 520, 400]]}
OLD = b"the old output\n"


def write_video(path, count=FRAMES, fmt=None):
    with av.open(str(path), "w", format=fmt) as out:
        stream = out.add_stream("libx264", rate=25)
        stream.codec_context.width, stream.codec_context.height = W, H
        stream.codec_context.pix_fmt = "yuv420p"
        stream.codec_context.options = {"preset": "ultrafast"}
        for i in range(count):
            picture = np.full((H, W, 3), 40, np.uint8)
            picture[30:100, 20 + i // 2 : 50 + i // 2] = 200  # someone walking right
            frame = av.VideoFrame.from_ndarray(picture, format="rgb24")
            frame.pts = i
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    folder = tmp_path_factory.mktemp("videos")
    write_video(folder / "clip.mp4")
    write_video(folder / "whole.mkv", fmt="matroska")
    data = (folder / "whole.mkv").read_bytes()
    (folder / "cut.mkv").write_bytes(data[: len(data) // 2])  # its header still says 100 frames
    return folder


def lines(path, entries):
    path.write_text("".join(json.dumps(e) + "\n" for e in entries))
    return path


def detections(count=FRAMES):
    return [
        {"frame": n, "boxes": [[20 + n // 2, 30, 50 + n // 2, 100]]} for n in range(1, count + 1)
    ]


# Each setup makes its files in the folder and returns the command's arguments.


def reframe_into_its_video(d):
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        str(lines(d / "dets.jsonl", detections())),
        "--size",
        "60x120",
        "-o",
        "clip.mp4",
    ]


def reframe_into_a_link_to_its_video(d):
    (d / "link.mp4").symlink_to(d / "clip.mp4")
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        str(lines(d / "dets.jsonl", detections())),
        "--size",
        "60x120",
        "-o",
        "link.mp4",
    ]


def reframe_into_its_detections(d):
    lines(d / "dets.mp4", detections())
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        "dets.mp4",
        "--size",
        "60x120",
        "-o",
        "./dets.mp4",
    ]


def reframe_crop_tracks_over_its_video(d):
    os.rename(d / "clip.mp4", d / "out-1.mp4")
    return [
        "reframe",
        "out-1.mp4",
        "--detections",
        str(lines(d / "dets.jsonl", detections())),
        "--size",
        "60x120",
        "--cameras",
        "all",
        "-o",
        "out.mp4",
    ]


def reframe_larger_than_the_encoder_takes(d):
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        str(lines(d / "dets.jsonl", detections())),
        "--size",
        "20000x20000",
        "--no-audio",
        "-o",
        "out.mkv",
    ]


def reframe_odd_size(d):
    return ["reframe", "clip.mp4", "--detect", "--size", "607x1080", "-o", "out.mp4"]


def reframe_unknown_preset(d):
    return [
        "reframe",
        "clip.mp4",
        "--detect",
        "--size",
        "60x120",
        "--preset",
        "fastest",
        "-o",
        "out.mp4",
    ]


def reframe_into_avi(d):
    return ["reframe", "clip.mp4", "--detect", "--size", "60x120", "-o", "out.avi"]


def reframe_missing_video(d):
    return [
        "reframe",
        "clp.mp4",
        "--detections",
        str(lines(d / "dets.jsonl", detections())),
        "--size",
        "60x120",
        "-o",
        "out.mp4",
    ]


def reframe_empty_detections(d):
    (d / "dets.jsonl").write_text("")
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        "dets.jsonl",
        "--size",
        "60x120",
        "-o",
        "out.mp4",
    ]


def reframe_empty_detections_crop_tracks(d):
    (d / "dets.jsonl").write_text("")
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        "dets.jsonl",
        "--size",
        "60x120",
        "--crops",
        "all",
        "-o",
        "out.mp4",
    ]


def reframe_video_cut_short(d):
    return [
        "reframe",
        "cut.mkv",
        "--detections",
        str(lines(d / "dets.jsonl", detections())),
        "--size",
        "60x120",
        "-o",
        "out.mp4",
    ]


def reframe_detections_past_the_end(d):
    return [
        "reframe",
        "whole.mkv",
        "--detections",
        str(lines(d / "dets.jsonl", detections(FRAMES + 5))),
        "--size",
        "60x120",
        "-o",
        "out.mp4",
    ]


def plan_every_line_fails(d):
    (d / "in.jsonl").write_text('not json\n{"width": 1}\n')
    return ["plan", "in.jsonl", "-o", "out.jsonl"]


def plan_through_a_link_every_line_fails(d):
    (d / "in.jsonl").write_text("not json\n")
    (d / "link.jsonl").symlink_to(d / "out.jsonl")
    return ["plan", "in.jsonl", "-o", "link.jsonl"]


def plan_missing_file(d):
    return ["plan", "scnes.jsonl", "-o", "out.jsonl"]


def plan_crop_size_zero(d):
    lines(d / "in.jsonl", [SCENE])
    return ["plan", "in.jsonl", "--max-crop-size", "0", "-o", "out.jsonl"]


def plan_negative_padding(d):
    lines(d / "in.jsonl", [SCENE])
    return ["plan", "in.jsonl", "--padding", "-5", "-o", "out.jsonl"]


def plan_good(d):
    lines(d / "in.jsonl", [SCENE])
    return ["plan", "in.jsonl", "-o", "out.jsonl"]


def video_every_line_fails(d):
    (d / "in.jsonl").write_text('{"sequence": 1}\n')
    return ["video", "in.jsonl", "--fps", "25", "-o", "out.jsonl"]


def video_fps_given(d):
    lines(d / "in.jsonl", [{**SCENE, "sequence": "a", "frame": n} for n in range(3)])
    return ["video", "in.jsonl", "--fps", "25", "--cameras", "1", "-o", "out.jsonl"]


def video_fps_past_reason(d):
    lines(d / "in.jsonl", [{**SCENE, "sequence": "a", "frame": 1}])
    return ["video", "in.jsonl", "--fps", "1e308", "-o", "out.jsonl"]


def draw_fails_while_drawing(d):
    lines(d / "scene.json", [SCENE])
    (d / "photo.png").write_bytes(b"no picture")
    return ["draw", "scene.json", "--image", "photo.png", "-o", "out.svg"]


def draw_unknown_suffix(d):
    lines(d / "scene.json", [SCENE])
    return ["draw", "scene.json", "-o", "out.gif"]


def crop_photo_shorter_than_its_header(d):
    """A JPEG whose header says 3000 x 3000 over the data of 640 x 480: Pillow decodes what is
    missing as flat grey."""
    import struct

    from PIL import Image

    (d / "photos").mkdir()
    Image.fromarray(np.random.default_rng(1).integers(0, 255, (480, 640, 3), np.uint8)).save(
        d / "photos" / "liar.jpg", quality=90
    )
    data = bytearray((d / "photos" / "liar.jpg").read_bytes())
    at = data.find(b"\xff\xc0")  # the frame header: marker, length, precision, height, width
    data[at + 5 : at + 9] = struct.pack(">HH", 3000, 3000)
    (d / "photos" / "liar.jpg").write_bytes(bytes(data))
    lines(
        d / "in.jsonl",
        [{"image": "liar.jpg", "width": 3000, "height": 3000, "boxes": [[2000, 2000, 2200, 2500]]}],
    )
    return ["crop", "in.jsonl", "--images", "photos", "--output", "out"]


def crop_into_a_link_to_its_scenes(d):
    make_photo(d / "photos" / "a.png")
    lines(d / "in.jsonl", [{**SCENE, "image": "a.png"}])
    (d / "out").mkdir()
    (d / "out" / "manifest.jsonl").symlink_to(d / "in.jsonl")
    return ["crop", "in.jsonl", "--images", "photos", "--output", "out"]


def crop_one_photo_with_many_scenes(d):
    make_photo(d / "a.png")
    lines(d / "in.jsonl", [{**SCENE, "image": "a.png"}, {**SCENE, "image": "a.png"}])
    return ["crop", "in.jsonl", "--image", "a.png", "--output", "out"]


def crop_larger_than_memory_takes(d):
    make_photo(d / "photos" / "a.png")
    lines(d / "in.jsonl", [{**SCENE, "image": "a.png"}])
    return ["crop", "in.jsonl", "--images", "photos", "--output", "out", "--size", "100000x100000"]


def crop_photo_past_max_pixels(d):
    make_photo(d / "photos" / "a.png")
    lines(d / "in.jsonl", [{**SCENE, "image": "a.png"}])
    return ["crop", "in.jsonl", "--images", "photos", "--output", "out", "--max-pixels", "300000"]


def crop_record_of_too_many_crops(d):
    make_photo(d / "photos" / "a.png")
    crops = [[10.0, 10.0, 60.0, 60.0]] * 5001
    lines(
        d / "in.jsonl",
        [
            {
                "image": "a.png",
                "kavrelin": {
                    "line": 1,
                    "width": 640,
                    "height": 480,
                    "crops": crops,
                    "members": [[]] * len(crops),
                    "left_out": [],
                    "dropped": [],
                },
            }
        ],
    )
    return ["crop", "in.jsonl", "--images", "photos", "--output", "out"]


def reframe_larger_than_memory_takes(d):
    lines(d / "dets.jsonl", detections())
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        "dets.jsonl",
        "--size",
        "16384x8192",
        "-o",
        "out.mp4",
    ]


def reframe_frames_past_max_pixels(d):
    lines(d / "dets.jsonl", detections())
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        "dets.jsonl",
        "--size",
        "60x120",
        "-o",
        "out.mp4",
        "--max-pixels",
        "10000",
    ]


def reframe_frame_of_too_many_boxes(d):
    found = detections()
    found[2]["boxes"] = [[20, 30, 50, 100]] * 5001
    lines(d / "dets.jsonl", found)
    return [
        "reframe",
        "clip.mp4",
        "--detections",
        "dets.jsonl",
        "--size",
        "60x120",
        "-o",
        "out.mp4",
    ]


def demo_into_a_file(d):
    (d / "plan.svg").write_text("<svg/>")
    return ["demo", "-o", "plan.svg"]


def tune_images_not_a_folder(d):
    lines(d / "in.jsonl", [SCENE])
    return ["tune", "in.jsonl", "--images", "nodir", "--no-browser"]


# setup, status, first line (after the usage for status 2; * stands for anything), and what is
# on disk afterwards: a file "kept" as it was, "replaced" (there before, other now), "new" or
# "absent".
CASES = [
    (
        reframe_into_its_video,
        2,
        'kavrelin reframe: error: the output "clip.mp4" is the video itself',
        {"clip.mp4": "kept"},
    ),
    (
        reframe_into_a_link_to_its_video,
        2,
        'kavrelin reframe: error: the output "link.mp4" is the video itself',
        {"clip.mp4": "kept"},
    ),
    (
        reframe_into_its_detections,
        2,
        'kavrelin reframe: error: the output "./dets.mp4" is the detections file itself',
        {"dets.mp4": "kept"},
    ),
    (
        reframe_crop_tracks_over_its_video,
        2,
        'kavrelin reframe: error: the output "out.mp4" is the video itself',
        {"out-1.mp4": "kept"},
    ),
    (
        reframe_larger_than_the_encoder_takes,
        2,
        "kavrelin reframe: error: size 20000x20000: the H.264 encoder (libx264) takes frames of at "
        "most 16384 pixels a side, so 16384x16384 at most",
        {"out.mkv": "absent"},
    ),
    (
        reframe_odd_size,
        2,
        "kavrelin reframe: error: size 607x1080: H.264 in 4:2:0 needs an even width and height",
        {"out.mp4": "absent"},
    ),
    (
        reframe_unknown_preset,
        2,
        'kavrelin reframe: error: --preset takes one of ultrafast, *, placebo, not "fastest"',
        {"out.mp4": "absent"},
    ),
    (
        reframe_into_avi,
        2,
        'kavrelin reframe: error: -o "out.avi": writes .mp4, .m4v, .mov, .mkv files, not .avi',
        {"out.avi": "absent"},
    ),
    (
        reframe_missing_video,
        1,
        'kavrelin reframe: "clp.mp4": No such file or directory',
        {"out.mp4": "kept"},
    ),
    (
        reframe_empty_detections,
        0,
        "kavrelin reframe: warning: dets.jsonl: no person in any frame: "
        "the output is the middle 60x120 of the picture throughout",
        {"out.mp4": "replaced"},
    ),
    (
        reframe_empty_detections_crop_tracks,
        1,
        "dets.jsonl: no person in any frame: there is no crop track to write a video of",
        {"out.mp4": "kept"},
    ),
    (
        reframe_video_cut_short,
        0,
        "kavrelin reframe: warning: cut.mkv: the video ends after frame "
        "*, though its header says 100 frames (cut short?): the output has * frames; the detections "
        "of frames * to 100 are not used",
        {"out.mp4": "new"},
    ),
    (
        reframe_detections_past_the_end,
        1,
        "*dets.jsonl:101: frame 101: past the video's last "
        "frame, 100 (5 frames of detections beyond it)",
        {"out.mp4": "kept"},
    ),
    (plan_every_line_fails, 1, "in.jsonl:1: not JSON: Expecting value", {"out.jsonl": "kept"}),
    (
        plan_through_a_link_every_line_fails,
        1,
        "in.jsonl:1: not JSON: Expecting value",
        {"out.jsonl": "kept", "link.jsonl": "kept"},
    ),
    (
        plan_missing_file,
        1,
        'kavrelin plan: "scnes.jsonl": No such file or directory',
        {"out.jsonl": "kept"},
    ),
    (
        plan_crop_size_zero,
        2,
        "kavrelin plan: error: argument --max-crop-size: '0' is not a positive integer",
        {"out.jsonl": "kept"},
    ),
    (
        plan_negative_padding,
        2,
        "kavrelin plan: error: argument --padding: '-5' is not 0 or a positive integer",
        {"out.jsonl": "kept"},
    ),
    (plan_good, 0, None, {"out.jsonl": "replaced"}),
    (
        video_every_line_fails,
        1,
        "in.jsonl:1: missing 'width', 'height', 'boxes'",
        {"out.jsonl": "kept"},
    ),
    (video_fps_given, 0, None, {"out.jsonl": "replaced"}),
    (
        video_fps_past_reason,
        2,
        "kavrelin video: error: --fps takes a number of frames a second "
        "from 0.001 to 10000, not 1e+308",
        {"out.jsonl": "kept"},
    ),
    (draw_fails_while_drawing, 1, '*"photo.png"*', {"out.svg": "kept"}),
    (
        draw_unknown_suffix,
        2,
        'kavrelin draw: error: the output "out.gif": draws .svg, .png or .jpg pictures, not .gif',
        {"out.gif": "kept"},
    ),
    (
        crop_photo_shorter_than_its_header,
        0,
        'in.jsonl:1: warning: "liar.jpg.line1-1.jpg": the '
        "picture is one flat colour: is the photo whole?",
        {"out/liar.jpg.line1-1.jpg": "new"},
    ),
    (
        crop_into_a_link_to_its_scenes,
        2,
        'kavrelin crop: error: the manifest "manifest.jsonl" is the scenes file itself',
        {"in.jsonl": "kept"},
    ),
    (
        crop_one_photo_with_many_scenes,
        1,
        "in.jsonl:2: crop --image takes one scene, and more "
        "follows the first here (JSON lines? give --images DIR for a file of scenes, or one line of "
        "it)",
        {"out": "absent"},
    ),
    (
        crop_larger_than_memory_takes,
        2,
        "kavrelin crop: error: --size 100000x100000 is "
        "10,000,000,000 pixels a picture, more than the limit of 100,000,000 (--max-pixels raises "
        "it)",
        {"out": "absent"},
    ),
    (
        crop_photo_past_max_pixels,
        1,
        'in.jsonl:1: "*/photos/a.png": refused, 640 x 480 is 307,200 '
        "pixels, more than the limit of 300,000 (--max-pixels raises it)",
        {"out/a.png.line1-1.png": "absent"},
    ),
    (
        crop_record_of_too_many_crops,
        1,
        "in.jsonl:1: 5001 crops, more than the limit of 5000 (--max-boxes raises it)",
        {"out/a.png.line1-1.png": "absent"},
    ),
    (
        reframe_larger_than_memory_takes,
        2,
        "kavrelin reframe: error: --size 16384x8192 is "
        "134,217,728 pixels a frame, more than the limit of 100,000,000 (--max-pixels raises it)",
        {"out.mp4": "absent"},
    ),
    (
        reframe_frames_past_max_pixels,
        1,
        "clip.mp4: its frames of 160 x 120 are 19,200 pixels, "
        "more than the limit of 10,000 (--max-pixels raises it)",
        {"out.mp4": "kept"},
    ),
    (
        reframe_frame_of_too_many_boxes,
        1,
        "*dets.jsonl: frame 3: 5001 boxes, more than the limit of 5000 (--max-boxes raises it)",
        {"out.mp4": "kept"},
    ),
    (
        demo_into_a_file,
        2,
        'kavrelin demo: error: -o "plan.svg" is not a folder: the demo draws '
        "one picture per sample scene into a folder",
        {"plan.svg": "kept"},
    ),
    (tune_images_not_a_folder, 2, 'kavrelin tune: error: --images "nodir" is not a folder', {}),
]


@pytest.mark.parametrize(
    "setup, status, first, disk", CASES, ids=[case[0].__name__ for case in CASES]
)
def test_each_mistake_and_fault(videos, tmp_path, monkeypatch, capsys, setup, status, first, disk):
    for name in ("clip.mp4", "cut.mkv", "whole.mkv"):
        shutil.copy(videos / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    args = setup(tmp_path)
    for name, state in disk.items():
        if state in ("kept", "replaced") and not (tmp_path / name).exists():
            (tmp_path / name).write_bytes(OLD)  # an earlier output, which a failure must keep
    before = {name: (tmp_path / name).read_bytes() for name in disk if (tmp_path / name).exists()}
    try:
        got = main(args)
    except SystemExit as e:  # a mistake that argparse finds itself
        got = e.code
    err = capsys.readouterr().err.splitlines()
    assert got == status, err
    if status == 2:
        assert err[0].startswith(f"usage: kavrelin {args[0]} ")
        err = [line for line in err if line.startswith(f"kavrelin {args[0]}: error: ")]
    if first is None:
        assert err == []
    else:
        assert err and fnmatch.fnmatchcase(err[0], first), err[0]
    for name, state in disk.items():
        path = tmp_path / name
        if state == "absent":
            assert not path.exists(), name
        elif state == "kept":
            assert path.read_bytes() == before[name], name
        else:
            assert path.exists() and path.read_bytes() != OLD, name
    assert [p.name for p in tmp_path.rglob(".*")] == []  # no temporary file left


@pytest.mark.parametrize("command", ["plan", "crop"])
def test_a_pipe_is_read_once_with_its_progress_counted(tmp_path, monkeypatch, capsys, command):
    """A FIFO, /dev/stdin or a process substitution is read once, as it comes: a progress bar
    has no total to count ahead, so nothing drains the stream before the lines are done."""
    make_photo(tmp_path / "photos" / "a.png")
    fifo = tmp_path / "scenes"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "w") as f:
            for k in range(3):
                f.write(json.dumps({**SCENE, "image": "a.png", "frame": k}) + "\n")

    writer = threading.Thread(target=feed)
    writer.start()
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)  # a progress bar, as on a terminal
    out = tmp_path / "out"
    args = (
        ["plan", str(fifo), "-o", str(out)]
        if command == "plan"
        else ["crop", str(fifo), "--images", str(tmp_path / "photos"), "--output", str(out)]
    )
    try:
        assert main(args) == 0
    finally:
        writer.join(timeout=10)
    written = out.read_text() if command == "plan" else (out / "manifest.jsonl").read_text()
    assert len(written.splitlines()) == 3
