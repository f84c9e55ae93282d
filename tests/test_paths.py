"""Paths given by the user or by a scene line, compared as the file system sees them: a photo is
inside the photos folder by its path's components after links and ``..`` are followed (not by a
string prefix, nor by case), and no command writes over one of its inputs under another
spelling of its name, a symbolic link or a hard link."""

import http.client
import json
import os
import threading

import pytest
from conftest import make_photo
from conftest import photo_scene as scene

from kavrelin.cli import main

Image = pytest.importorskip("PIL.Image")


@pytest.fixture
def tree(tmp_path):
    """photos/ with a sub-folder and two links, beside look-alike folders that are not it."""
    photos = tmp_path / "photos"
    make_photo(photos / "a.png")
    make_photo(photos / "day" / "b.png")
    make_photo(tmp_path / "photos-x" / "a.png", shade=99)  # a sibling that shares the prefix
    make_photo(tmp_path / "Photos" / "a.png", shade=98)  # a sibling that differs by case
    make_photo(tmp_path / "photos2" / "a.png", shade=97)
    (photos / "out.png").symlink_to(tmp_path / "photos-x" / "a.png")
    (photos / "in.png").symlink_to(photos / "day" / "b.png")
    (photos / "day" / "up").symlink_to(tmp_path / "photos-x")
    (tmp_path / "photos-link").symlink_to(photos)
    return tmp_path


def serve_and_get(tree, lines, *paths, photos="photos"):
    """The status line and body of each request (raw bytes of its path, inside the page's
    address) to a server of ``lines`` over the folder ``photos`` of ``tree``."""
    import socket

    import kavrelin.tune as tune

    if not (tune.STATIC / tune.ENGINE_FILE).is_file():
        pytest.skip("the page's engine is not built (scripts/build_wasm.sh)")
    (tree / "s.jsonl").write_text("".join(json.dumps(line) + "\n" for line in lines))
    server = tune.serve(tree / "s.jsonl", tree / photos, port=0)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    answers = []
    try:
        for path in paths:
            with socket.create_connection((tune.LOOPBACK, server.port), timeout=10) as s:
                keyed = server.base.encode() + path[1:]  # the page's own address
                s.sendall(
                    b"GET "
                    + keyed
                    + b" HTTP/1.0\r\nHost: 127.0.0.1:"
                    + str(server.port).encode()
                    + b"\r\n\r\n"
                )
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
            head, _, body = reply.partition(b"\r\n\r\n")
            answers.append((head.split(b"\r\n")[0], body))
    finally:
        server.shutdown()
        server.server_close()
    return answers


# (the image field, the photos folder as given, whether the photo is taken)
CONTAINMENT = [
    ("a.png", "photos", True),
    ("day/b.png", "photos", True),
    ("day/../a.png", "photos", True),
    ("../photos/a.png", "photos", True),  # leaves and comes back in
    ("in.png", "photos", True),  # a link to a photo inside
    ("a.png", "photos-link", True),  # the folder itself given through a link
    ("a.png", "photos/", True),
    ("a.png", "photos/day/..", True),
    ("../photos-x/a.png", "photos", False),
    ("../photos2/a.png", "photos", False),
    ("../Photos/a.png", "photos", False),
    ("../PHOTOS/a.png", "photos", False),
    ("out.png", "photos", False),  # a link that leads to the sibling
    ("day/up/a.png", "photos", False),  # a folder link that leads to the sibling
    ("../photos-x/a.png", "photos-link", False),
    ("day/../../photos-x/a.png", "photos", False),
    (".", "photos", False),  # the folder itself is no photo
    ("day/..", "photos", False),
]
CONTAINMENT_IDS = [f"{image}@{folder}" for image, folder, _ in CONTAINMENT]


@pytest.mark.parametrize("image, folder, taken", CONTAINMENT, ids=CONTAINMENT_IDS)
def test_crop_takes_only_photos_inside_the_folder(tree, capsys, monkeypatch, image, folder, taken):
    monkeypatch.chdir(tree)
    (tree / "s.jsonl").write_text(json.dumps(scene(image)) + "\n")
    status = main(["crop", "s.jsonl", "--images", folder, "--output", "out"])
    err = capsys.readouterr().err
    pictures = sorted(p for p in (tree / "out").rglob("*.png"))
    if taken:
        assert status == 0, err
        assert len(pictures) == 2
    else:
        assert status == 1 and "outside the photos folder" in err, err
        assert pictures == []


@pytest.mark.parametrize("image, folder, taken", CONTAINMENT, ids=CONTAINMENT_IDS)
def test_the_page_server_shows_only_photos_inside_the_folder(tree, image, folder, taken):
    import kavrelin.tune as tune

    (tree / "s.jsonl").write_text(json.dumps(scene(image)) + "\n")
    [entry] = tune.read_scenes(tree / "s.jsonl", tree / folder)
    assert (entry.photo is not None) == taken, entry.photo_error
    if not taken:
        assert "outside the photos folder" in entry.photo_error
    if not (tune.STATIC / tune.ENGINE_FILE).is_file():
        return
    # And what the server sends: the path rules are applied again for each request.
    [(status, body)] = serve_and_get(tree, [scene(image)], b"/photo/1", photos=folder)
    if taken:
        assert status.endswith(b"200 OK")
        assert body == (tree / "photos" / image).resolve().read_bytes()
    else:
        assert status.endswith(b"404 Not Found") and b"outside the photos folder" in body


def test_the_server_refuses_a_photo_swapped_for_a_sibling_after_the_start(tree):
    import kavrelin.tune as tune

    if not (tune.STATIC / tune.ENGINE_FILE).is_file():
        pytest.skip("the page's engine is not built (scripts/build_wasm.sh)")
    (tree / "s.jsonl").write_text(json.dumps(scene("a.png")) + "\n")
    server = tune.serve(tree / "s.jsonl", tree / "photos", port=0)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        (tree / "photos" / "a.png").unlink()
        (tree / "photos" / "a.png").symlink_to(tree / "photos-x" / "a.png")
        connection = http.client.HTTPConnection(tune.LOOPBACK, server.port, timeout=10)
        connection.request(
            "GET", server.base + "photo/1", headers={"Host": f"127.0.0.1:{server.port}"}
        )
        response = connection.getresponse()
        body = response.read()
        connection.close()
    finally:
        server.shutdown()
        server.server_close()
    assert response.status == 409 and b"outside the photos folder" in body


def test_the_server_shows_no_folder_as_a_photo_and_reads_only_ascii_numbers(tree):
    # A folder inside is no photo; a line number in other digits (a superscript one, which
    # Python's isdigit takes and int refuses) is no line.
    got = serve_and_get(
        tree,
        [scene("a.png"), scene("day")],
        b"/photo/1",
        b"/photo/2",
        b"/photo/\xb9",
        b"/photo/%C2%B9",
    )
    assert got[0][0].endswith(b"200 OK")
    assert got[1] == (
        b"HTTP/1.0 404 Not Found",
        b"no photo 'day' in " + str(tree / "photos").encode(),
    )
    assert got[2:] == [(b"HTTP/1.0 404 Not Found", b"not found")] * 2


def test_crop_output_beside_the_photos_is_not_inside_them(tree, capsys, monkeypatch):
    # photos-x is not inside photos, whatever its name starts with: no --output-in-images needed.
    monkeypatch.chdir(tree)
    (tree / "s.jsonl").write_text(json.dumps(scene("a.png")) + "\n")
    assert main(["crop", "s.jsonl", "--images", "photos", "--output", "photos-x/crops"]) == 0, (
        capsys.readouterr().err
    )
    assert main(["crop", "s.jsonl", "--images", "photos", "--output", "photos-link/crops"]) == 2
    assert "is inside --images" in capsys.readouterr().err


# Output is input: each command, each way of naming its input again. The spelling is made in
# the folder the command runs in.
def _spelled(tmp, name, how):
    """Another name of the file ``name`` (relative to ``tmp``, the working folder)."""
    if how == "dot":
        return f"./{name}"
    if how == "absolute":
        return str(tmp / name)
    if how == "climbing":
        (tmp / "sub").mkdir(exist_ok=True)
        return f"sub/../{name}"
    if how == "symlink":
        link = f"link-{name}"
        (tmp / link).symlink_to(tmp / name)
        return link
    if how == "hardlink":
        link = f"hard-{name}"
        os.link(tmp / name, tmp / link)
        return link
    raise AssertionError(how)


SPELLINGS = ["dot", "absolute", "climbing", "symlink", "hardlink"]


def _scenes(tmp):
    (tmp / "s.jsonl").write_text(json.dumps(scene("a.png")) + "\n")
    return "s.jsonl"


def _frames(tmp):
    (tmp / "f.jsonl").write_text(
        "".join(
            json.dumps({**scene("a.png"), "sequence": "walk", "frame": n, "fps": 25}) + "\n"
            for n in range(3)
        )
    )
    return "f.jsonl"


def _one_scene(tmp):
    (tmp / "one.svg").write_text(json.dumps(scene("a.png")))  # a scene named like the picture
    return "one.svg"


def _photo(tmp):
    make_photo(tmp / "a.png")
    (tmp / "one.json").write_text(json.dumps(scene("a.png")))
    return "a.png"


# (what the command reads, the command with OUT for its output, the message)
COMMANDS = {
    "plan": (_scenes, lambda out: ["plan", "s.jsonl", "-o", out], "is the scenes file itself"),
    "video": (_frames, lambda out: ["video", "f.jsonl", "-o", out], "is the frames file itself"),
    "draw-scene": (
        _one_scene,
        lambda out: ["draw", "one.svg", "-o", out],
        "is the scene file itself",
    ),
    "draw-photo": (
        _photo,
        lambda out: ["draw", "one.json", "--image", "a.png", "-o", out],
        "is the photo itself",
    ),
    "crop-manifest": (
        _scenes,
        lambda out: [
            "crop",
            "s.jsonl",
            "--images",
            "photos",
            "--output",
            os.path.dirname(out) or ".",
            "--manifest",
            os.path.basename(out),
        ],
        "is the scenes file itself",
    ),
}


@pytest.mark.parametrize("how", SPELLINGS)
@pytest.mark.parametrize("command", COMMANDS)
def test_no_command_writes_over_its_input_under_another_name(
    tmp_path, monkeypatch, capsys, command, how
):
    monkeypatch.chdir(tmp_path)
    make_photo(tmp_path / "photos" / "a.png")
    setup, args, message = COMMANDS[command]
    name = setup(tmp_path)
    out = _spelled(tmp_path, name, how)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert main(args(out)) == 2
    assert message in capsys.readouterr().err
    assert {p: p.read_bytes() for p in before} == before


@pytest.mark.parametrize("command", COMMANDS)
def test_an_output_of_another_file_is_written(tmp_path, monkeypatch, capsys, command):
    # The same commands with an output that only resembles the input are not refused.
    monkeypatch.chdir(tmp_path)
    make_photo(tmp_path / "photos" / "a.png")
    setup, args, message = COMMANDS[command]
    name = setup(tmp_path)
    stem, dot, suffix = name.rpartition(".")
    other = f"{stem}-x.{suffix}" if command != "draw-photo" else "a-x.png"
    if command == "crop-manifest":
        other = "s-x.jsonl"
    status = main(args(other))
    assert status == 0, capsys.readouterr().err
    assert (tmp_path / other).is_file()


def tiny_video(path, frames=6):
    av = pytest.importorskip("av")
    import numpy as np

    with av.open(str(path), "w") as out:
        stream = out.add_stream("libx264", rate=25)
        stream.codec_context.width, stream.codec_context.height = 64, 48
        stream.codec_context.pix_fmt = "yuv420p"
        stream.codec_context.options = {"preset": "ultrafast"}
        for i in range(frames):
            picture = np.full((48, 64, 3), 100 + i, np.uint8)
            frame = av.VideoFrame.from_ndarray(picture, format="rgb24")
            frame.pts = i
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    return [{"frame": n, "boxes": [[10, 10, 30, 40]]} for n in range(1, frames + 1)]


@pytest.mark.parametrize("how, crops", [*((h, "one") for h in SPELLINGS), ("numbered", "all")])
def test_reframe_writes_over_neither_the_video_nor_its_detections(
    tmp_path, monkeypatch, capsys, how, crops
):
    monkeypatch.chdir(tmp_path)
    video = "in-1.mp4" if crops == "all" else "in.mp4"
    entries = tiny_video(tmp_path / video)
    (tmp_path / "d.mp4").write_text("".join(json.dumps(e) + "\n" for e in entries))
    before = {p: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    for given, what, detections in (
        (video, "the video", "d.mp4"),
        ("d.mp4", "the detections file", "d.mp4"),
    ):
        out = "in.mp4" if crops == "all" else _spelled(tmp_path, given, how)
        if crops == "all" and given == "d.mp4":
            continue
        status = main(
            [
                "reframe",
                video,
                "--detections",
                detections,
                "--size",
                "32x48",
                "-o",
                out,
                "--crops",
                crops,
                "--no-cuts",
            ]
        )
        assert status == 2
        assert f"is {what} itself" in capsys.readouterr().err
        if how in ("symlink", "hardlink"):
            os.unlink(tmp_path / out)
    assert {p: p.read_bytes() for p in before} == before


def test_reframe_writes_beside_its_input(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    entries = tiny_video(tmp_path / "in.mp4")
    (tmp_path / "d.jsonl").write_text("".join(json.dumps(e) + "\n" for e in entries))
    for out, crops in (("in-x.mp4", "one"), ("in.mp4", "all")):
        assert (
            main(
                [
                    "reframe",
                    "in.mp4",
                    "--detections",
                    "d.jsonl",
                    "--size",
                    "32x48",
                    "-o",
                    out,
                    "--crops",
                    crops,
                    "--no-cuts",
                    "--min-length",
                    "0",
                ]
            )
            == 0
        ), capsys.readouterr().err
    assert (tmp_path / "in-x.mp4").is_file() and (tmp_path / "in-1.mp4").is_file()
