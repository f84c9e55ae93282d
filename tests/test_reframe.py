"""Video files in and out: kavrelin.reframe and `kavrelin reframe`, over small videos that the
tests make with PyAV: generated scenes with people walking, noisy detections of them (jitter,
misses, false boxes, a dropout of most people) and a real cut between two scenes."""

import json
import math
import os
import random
import signal
import subprocess
import sys
import time
import warnings
from fractions import Fraction

import pytest

av = pytest.importorskip("av")
np = pytest.importorskip("numpy")

from conftest import CTRL_C_ON  # noqa: E402

import kavrelin  # noqa: E402
from kavrelin.cli import main  # noqa: E402
from kavrelin.video import detections as dets  # noqa: E402
from kavrelin.video import files  # noqa: E402
from kavrelin.video.shots import ShotCuts  # noqa: E402

W, H, FPS = 480, 240, 25
PERSON = (20, 230, 20)


def background(scene, rng):
    """The picture of a scene without people. Red rises from left to right in both scenes, so
    that a crop's mean red tells where it lies; the rest differs between them, as two shots do,
    with grain that differs in every frame."""
    x = np.linspace(0, 255, W)[None, :].repeat(H, 0)
    y = np.arange(H)[:, None].repeat(W, 1)
    if scene == "A":
        g, b = 70 + 30 * np.sin(y / 6.0), np.full((H, W), 150.0)
    else:
        g, b = 190 - y / 3.0, 40 + 60 * ((x.astype(int) // 40 + y // 40) % 2)
    picture = np.stack([x, g, b], -1) + rng.normal(0, 4, (H, W, 3))
    return picture.clip(0, 255).astype(np.uint8)


def people_at(scene, t):
    """The true boxes (x1, y1, x2, y2) of the people at frame t of a scene."""
    if scene == "A":
        return [(40 + 2 * t, 60, 80 + 2 * t, 200), (380, 50, 424, 205)]
    return [(330 - 2 * t, 70, 368 - 2 * t, 210)]


def draw(picture, boxes):
    for x1, y1, x2, y2 in boxes:
        picture[y1:y2, x1:x2] = PERSON
        picture[y1 : y1 + (y2 - y1) // 5, x1 + 8 : x2 - 8] = (240, 200, 160)  # a head
    return picture


def noisy(boxes, frame, rng, dropout=False):
    """A detector's view of the true boxes: jitter, misses, a false box now and then."""
    rows = []
    for x1, y1, x2, y2 in boxes:
        if rng.random() < 0.1 or (dropout and rng.random() < 0.9):
            continue
        j = [rng.gauss(0, 2.5) for _ in range(4)]
        rows.append([x1 + j[0], y1 + j[1], x2 + j[2], y2 + j[3], round(rng.uniform(0.6, 0.95), 2)])
    if frame % 30 in (10, 11, 12):  # a false box that lasts three frames
        rows.append([200.0, 20.0, 230.0, 80.0, 0.4])
    return rows


def make_video(
    path,
    count=60,
    *,
    cut_at=None,
    audio=False,
    rate=FPS,
    pts=None,
    time_base=None,
    detections=True,
    codec="libx264",
):
    """Writes a generated video: scene A, then scene B from frame ``cut_at`` (numbered from 1),
    and returns its noisy detections as frames JSON lines entries."""
    rng = np.random.default_rng(3)
    noise = random.Random(5)
    out = av.open(str(path), "w")
    stream = out.add_stream(codec, rate=rate)
    cc = stream.codec_context
    cc.width, cc.height, cc.pix_fmt = W, H, "yuv420p"
    if codec == "libx264":
        cc.options = {"preset": "ultrafast"}
    if time_base is not None:
        cc.time_base = stream.time_base = time_base
    entries = []
    for i in range(count):
        number = i + 1
        scene, t = ("B", number - cut_at) if cut_at and number >= cut_at else ("A", i)
        truth = people_at(scene, t)
        picture = draw(background(scene, rng), truth)
        frame = av.VideoFrame.from_ndarray(picture, format="rgb24")
        frame.pts = i if pts is None else pts[i]
        if time_base is not None:
            frame.time_base = time_base
        out.mux(stream.encode(frame))
        if detections:
            entries.append(
                {"frame": number, "boxes": noisy(truth, number, noise, dropout=number == 30)}
            )
    out.mux(stream.encode(None))
    out.close()
    if audio:
        _add_audio(path, count / rate)
    return entries


def _add_audio(path, seconds):
    """Remuxes the video at ``path`` with a tone of ``seconds`` as AAC."""
    tmp = path.with_name("with-audio" + path.suffix)
    with av.open(str(path)) as src, av.open(str(tmp), "w") as out:
        video = out.add_stream_from_template(src.streams.video[0])
        sound = out.add_stream("aac", rate=44100)
        sound.codec_context.layout = "mono"
        for packet in src.demux(src.streams.video[0]):
            if packet.dts is None:
                continue
            packet.stream = video
            out.mux(packet)
        samples = int(44100 * seconds)
        t = np.arange(samples) / 44100
        pcm = (0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)[None, :]
        for k in range(0, samples, 1024):
            frame = av.AudioFrame.from_ndarray(
                np.ascontiguousarray(pcm[:, k : k + 1024]), format="fltp", layout="mono"
            )
            frame.sample_rate, frame.pts = 44100, k
            out.mux(sound.encode(frame))
        out.mux(sound.encode(None))
    os.replace(tmp, path)


def write_lines(path, entries):
    path.write_text("".join(json.dumps(e) + "\n" for e in entries))
    return path


def decoded(path):
    with av.open(str(path)) as c:
        stream = c.streams.video[0]
        frames = [
            (f.pts * stream.time_base, f.to_ndarray(format="rgb24")) for f in c.decode(stream)
        ]
        return (
            stream.average_rate,
            (stream.codec_context.width, stream.codec_context.height),
            frames,
        )


def mean_red(picture):
    """The mean red of a picture's background (the people's green left out): where its crop
    lies, 0 at the video's left edge to 255 at its right."""
    person = (picture[..., 1] > 200) & (picture[..., 0] < 80)
    return float(picture[..., 0][~person].mean())


def audio_packets(path):
    with av.open(str(path)) as c:
        stream = c.streams.audio[0]
        return (
            stream.codec_context.name,
            stream.codec_context.sample_rate,
            [(p.pts * p.time_base, bytes(p)) for p in c.demux(stream) if p.dts is not None],
        )


def leftovers(folder, keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


# Cutting one frame's crop.


def test_a_crop_is_cut_from_the_planes_and_padded_black_outside_the_picture():
    rng = np.random.default_rng(1)
    planes = [
        rng.integers(0, 256, (H, W), np.uint8),
        rng.integers(0, 256, (H // 2, W // 2), np.uint8),
        rng.integers(0, 256, (H // 2, W // 2), np.uint8),
    ]
    flat = np.concatenate([p.ravel() for p in planes]).reshape(H * 3 // 2, W)
    frame = av.VideoFrame.from_ndarray(flat, format="yuv420p")
    cases = [  # rect, the part of it inside the picture as (x1, y1, x2, y2), limited range
        ((100, 40, 220, 200), (100, 40, 220, 200)),
        ((-20, -10, 100, 120), (0, 0, 100, 120)),
        ((400, 100, 520, 260), (400, 100, 480, 240)),
        ((101, 41, 219, 199), (100, 40, 220, 200)),  # odd edges: out to even ones, for chroma
    ]
    for rect, (a, b, c, d) in cases:
        x1, y1 = rect[0] - (rect[0] & 1), rect[1] - (rect[1] & 1)
        w, h = rect[2] + (rect[2] & 1) - x1, rect[3] + (rect[3] & 1) - y1
        piece = files.cut_picture(frame, rect, (w, h), full_range=False)
        got = [
            np.frombuffer(p, np.uint8).reshape(p.height, p.line_size)[:, : p.width]
            for p in piece.planes
        ]
        assert (piece.width, piece.height) == (w, h), rect
        inside = got[0][b - y1 : d - y1, a - x1 : c - x1]
        assert np.array_equal(inside, planes[0][b:d, a:c]), rect
        assert np.array_equal(
            got[1][(b - y1) // 2 : (d - y1) // 2, (a - x1) // 2 : (c - x1) // 2],
            planes[1][b // 2 : d // 2, a // 2 : c // 2],
        ), rect
        outside = np.ones((h, w), bool)
        outside[b - y1 : d - y1, a - x1 : c - x1] = False
        assert (got[0][outside] == 16).all() and (got[2][outside[::2, ::2]] == 128).all(), rect
    full = files.cut_picture(frame, (-10, 0, 10, 20), (20, 20), full_range=True)
    assert np.frombuffer(full.planes[0], np.uint8)[0] == 0  # black is 0 in full range
    scaled = files.cut_picture(frame, (100, 40, 220, 200), (60, 80), full_range=False)
    assert (scaled.width, scaled.height) == (60, 80)


# A whole video.


def test_reframe_follows_the_people_at_the_sources_rate_timestamps_and_audio(tmp_path):
    source = tmp_path / "in.mp4"
    write_lines(tmp_path / "dets.jsonl", make_video(source, 60, audio=True))
    written = kavrelin.reframe(
        source, tmp_path / "out.mp4", size=(120, 240), detections=tmp_path / "dets.jsonl"
    )
    assert [(w.path.name, w.first_frame, w.last_frame) for w in written] == [("out.mp4", 1, 60)]
    rate, size, frames = decoded(tmp_path / "out.mp4")
    src_rate, _, src_frames = decoded(source)
    assert rate == src_rate == FPS and size == (120, 240)
    assert [t for t, _ in frames] == [t for t, _ in src_frames]
    # The camera frames the person walking in from the left, or the one standing at the right,
    # and shows a person in every frame.
    reds = [mean_red(p) for _, p in frames]
    assert all(r < 120 for r in reds) or all(r > 150 for r in reds), reds
    assert all(((p[..., 1] > 200) & (p[..., 0] < 80)).sum() > 500 for _, p in frames)
    # The audio is the source's packets, copied.
    assert audio_packets(tmp_path / "out.mp4") == audio_packets(source)
    assert leftovers(tmp_path, {"in.mp4", "dets.jsonl", "out.mp4"}) == []


@pytest.mark.parametrize("crops", ["one", "all"])
def test_portrait_crops_need_no_padding_where_the_picture_allows(tmp_path, monkeypatch, crops):
    # Tall people, each of whom fits a 608 x 1080-shaped crop inside the 480 x 240 picture
    # (135 x 240), though not with the engine's padding: the camera's crops keep that shape
    # inside the picture, and no frame written has black bars.
    source = tmp_path / "in.mp4"
    rng, noise = np.random.default_rng(4), random.Random(6)
    entries = []
    with av.open(str(source), "w") as out:
        stream = out.add_stream("libx264", rate=FPS)
        stream.codec_context.width, stream.codec_context.height, stream.codec_context.pix_fmt = (
            W,
            H,
            "yuv420p",
        )
        for i in range(60):
            truth = [(60 + 3 * i, 12, 120 + 3 * i, 228), (400, 20, 456, 232)]
            frame = av.VideoFrame.from_ndarray(draw(background("A", rng), truth), format="rgb24")
            frame.pts = i
            out.mux(stream.encode(frame))
            entries.append({"frame": i + 1, "boxes": noisy(truth, i + 1, noise, dropout=i == 30)})
        out.mux(stream.encode(None))
    rects = []
    real = files.cut_picture

    def recording(frame, rect, size, full_range):
        rects.append(rect)
        return real(frame, rect, size, full_range)

    monkeypatch.setattr(files, "cut_picture", recording)
    written = kavrelin.reframe(
        source, tmp_path / "out.mp4", size=(608, 1080), detections=entries, crops=crops
    )
    assert len(rects) >= 60
    for x1, y1, x2, y2 in rects:
        assert 0 <= x1 < x2 <= W and 0 <= y1 < y2 <= H, (x1, y1, x2, y2)
        assert abs((x2 - x1) - (y2 - y1) * 608 / 1080) <= 1, (x1, y1, x2, y2)
    for w in written:
        _, size, frames = decoded(w.path)
        assert size == (608, 1080)
        for t, picture in frames:
            # The background is nowhere near black; padding would be (16, 16, 16) or so.
            edges = [picture[:4], picture[-4:], picture[:, :4], picture[:, -4:]]
            assert all(e.max(-1).mean() > 60 for e in edges), (w.path.name, t)


def test_timestamps_and_rate_are_the_containers_not_assumed(tmp_path, monkeypatch):
    # A variable frame rate: frames 40 ms apart, with a pause of 200 ms in the middle.
    pts = [i * 40 + (160 if i >= 12 else 0) for i in range(24)]
    source = tmp_path / "in.mkv"
    make_video(source, 24, rate=10, pts=pts, time_base=Fraction(1, 1000), detections=False)
    seen = {}
    real = files.plan_video

    def recording(frames, **options):
        seen.update(options)
        return real(frames, **options)

    monkeypatch.setattr(files, "plan_video", recording)
    entries = [{"frame": n, "boxes": [[100, 50, 140, 200]]} for n in range(1, 25)]
    kavrelin.reframe(source, tmp_path / "out.mp4", size=(120, 240), detections=entries)
    _, _, frames = decoded(tmp_path / "out.mp4")
    assert [t for t, _ in frames] == [Fraction(p, 1000) for p in pts]
    with av.open(str(source)) as c:
        assert seen["fps"] == float(c.streams.video[0].average_rate)


def test_a_real_cut_is_found_in_the_pixels_and_dropouts_and_false_boxes_are_not_cuts(
    tmp_path, monkeypatch
):
    source = tmp_path / "in.mp4"
    entries = make_video(source, 80, cut_at=50)
    given = []
    real = files.plan_video

    def recording(frames, **options):
        def seen():
            for frame in frames:
                given.append(frame)
                yield frame

        return real(seen(), **options)

    monkeypatch.setattr(files, "plan_video", recording)
    entries[19]["cut"] = True  # a cut that the detections know of, which the pixels do not show
    written = kavrelin.reframe(
        source, tmp_path / "out.mp4", size=(120, 240), detections=entries, crops="all", min_length=0
    )
    assert [f["frame"] for f in given if f.get("cut")] == [20, 50]
    assert [f["frame"] for f in given] == list(range(1, 81))
    # A cut starts afresh: no crop track runs across it, and each video starts at 0 s.
    assert all(w.last_frame < cut or w.first_frame >= cut for w in written for cut in (20, 50))
    assert [w.path.name for w in written] == [f"out-{k}.mp4" for k in range(1, len(written) + 1)]
    for w in written:
        _, size, frames = decoded(w.path)
        assert len(frames) == w.last_frame - w.first_frame + 1 and size == (120, 240)
        assert frames[0][0] == 0


@pytest.mark.parametrize(
    "second, cut_at",
    [
        (None, None),
        ("B", 31),
        ("A turned", 31),
        ("A brighter", 31),
        ("B", 60),
        ("flash", None),
        ("pan", None),
    ],
    ids=[
        "one-shot",
        "other-colours",
        "same-colours",
        "same-picture-other-colours",
        "on-the-last-frame",
        "a-flash-is-no-cut",
        "a-fast-pan-is-no-cut",
    ],
)
def test_shot_cuts_on_thumbnails(second, cut_at):
    rng = np.random.default_rng(9)
    texture = (
        np.random.default_rng(4)
        .integers(0, 256, (H // 16, W // 16, 3), np.uint8)
        .repeat(16, 0)
        .repeat(16, 1)
    )
    cuts = ShotCuts(FPS)
    found = []
    for number in range(1, 61):
        here, t = (second, number - cut_at) if cut_at and number >= cut_at else ("A", number)
        boxes = people_at(here[0], t) if number != 20 else []  # everyone gone for a frame
        picture = draw(background(here[0], rng), boxes)
        if here == "A turned":  # the same colours in another picture: only the pixels tell
            picture = np.ascontiguousarray(picture[::-1, ::-1])
        elif here == "A brighter":  # the same picture, other colours: the histograms tell
            picture = (picture.astype(int) + 20).clip(0, 255).astype(np.uint8)
        elif second == "flash" and number == 40:
            picture[:] = 255
        elif second == "pan":  # over a fine texture, faster and faster up to 32 px a frame
            offset = sum(min(32, 2 * k) for k in range(number))
            picture = np.ascontiguousarray(np.roll(texture, offset, axis=1))
        frame = av.VideoFrame.from_ndarray(picture, format="rgb24").reformat(format="yuv420p")
        if cuts.push(files.thumbnail(frame)):
            found.append(number - 1)
    if cuts.last():
        found.append(60)
    assert found == ([cut_at] if cut_at else [])


def test_crops_all_gives_each_track_its_audio(tmp_path):
    source = tmp_path / "in.mp4"
    entries = make_video(source, 80, cut_at=50, audio=True)
    written = kavrelin.reframe(
        source, tmp_path / "out.mp4", size=(120, 240), detections=entries, crops="all"
    )
    _, _, whole = audio_packets(source)
    for w in written:
        _, _, packets = audio_packets(w.path)
        start, end = Fraction(w.first_frame - 1, FPS), Fraction(w.last_frame, FPS)
        # The source's packets of the track's time, shifted to start at 0.
        wanted = [(t - start, data) for t, data in whole if start <= t < end]
        assert [d for _, d in packets] == [d for _, d in wanted]
        assert all(
            abs(a - b) < Fraction(1, 1000) for (a, _), (b, _) in zip(packets, wanted, strict=True)
        )


def count_waiting_frames(monkeypatch):
    """Counts the frames decoded and written by reframe, and the most that waited between."""
    counts = {"decoded": 0, "written": 0, "most": 0}
    real_decode, real_cut = files.decode, files.cut_picture

    def decoding(*args):
        for frame in real_decode(*args):
            counts["decoded"] += 1
            counts["most"] = max(counts["most"], counts["decoded"] - counts["written"])
            yield frame

    def cutting(*args):
        counts["written"] += 1
        return real_cut(*args)

    monkeypatch.setattr(files, "decode", decoding)
    monkeypatch.setattr(files, "cut_picture", cutting)
    return counts


def test_decoded_frames_wait_no_longer_than_the_look_ahead(tmp_path, monkeypatch):
    source = tmp_path / "in.mp4"
    entries = make_video(source, 90)
    counts = count_waiting_frames(monkeypatch)
    kavrelin.reframe(
        source, tmp_path / "out.mp4", size=(120, 240), detections=entries, look_ahead=1.0
    )
    assert counts["written"] == 90
    # What the camera holds, and one frame more: whether a frame starts a shot is known once the
    # next one is decoded.
    assert counts["most"] <= math.ceil(1.0 * FPS) + 2


@pytest.mark.parametrize(
    "rate, frames, frame_sizes, bound",
    [
        (1000, 20, 1000, 20),  # a declared 1000 frames a second: 1000 frames of 1 s, past the count
        (25, 250, 12, 12),  # frames large enough that 12 fill the bytes given
    ],
    ids=["count", "bytes"],
)
def test_frames_waiting_are_bounded_whatever_rate_the_container_declares(
    tmp_path, monkeypatch, rate, frames, frame_sizes, bound
):
    source = tmp_path / "in.mp4"
    entries = make_video(source, 90, rate=rate)
    monkeypatch.setattr(files, "MAX_WAITING_FRAMES", frames)
    monkeypatch.setattr(files, "MAX_WAITING_BYTES", frame_sizes * W * H * 3 // 2)
    counts = count_waiting_frames(monkeypatch)
    with pytest.warns(
        files.ReframeWarning, match=f"{bound - 2} frames of 480 x 240 at {rate} frames"
    ):
        kavrelin.reframe(
            source, tmp_path / "out.mp4", size=(120, 240), detections=entries, look_ahead=1.0
        )
    assert counts["written"] == 90 and counts["most"] <= bound
    # The default look-ahead is bounded the same way, and says nothing: nobody asked for it.
    counts.update(decoded=0, written=0, most=0)
    kavrelin.reframe(source, tmp_path / "default.mp4", size=(120, 240), detections=entries)
    assert counts["written"] == 90 and counts["most"] <= bound


def test_boxes_and_frame_sizes_past_their_limits_are_refused(tmp_path, capsys):
    source = tmp_path / "in.mp4"
    entries = make_video(source, 5)
    entries[2]["boxes"] = [[10, 10, 50, 100]] * 7
    write_lines(tmp_path / "dets.jsonl", entries)
    args = [
        "reframe",
        str(source),
        "--detections",
        str(tmp_path / "dets.jsonl"),
        "-o",
        str(tmp_path / "out.mp4"),
    ]
    assert main(args + ["--size", "120x240", "--max-boxes", "6"]) == 1
    assert (
        "dets.jsonl: frame 3: 7 boxes, more than the limit of 6 (--max-boxes raises it)"
        in capsys.readouterr().err
    )
    assert main(args + ["--size", "120x240", "--max-pixels", "100000"]) == 1
    assert (
        "in.mp4: its frames of 480 x 240 are 115,200 pixels, more than the limit of 100,000 "
        "(--max-pixels raises it)"
    ) in capsys.readouterr().err
    assert main(args + ["--size", "16384x8192"]) == 2  # within the encoder's sides, not memory's
    assert (
        "--size 16384x8192 is 134,217,728 pixels a frame, more than the limit of 100,000,000 "
        "(--max-pixels raises it)"
    ) in capsys.readouterr().err
    assert leftovers(tmp_path, {"in.mp4", "dets.jsonl"}) == []
    assert main(args + ["--size", "120x240", "--max-boxes", "7"]) == 0  # the limit itself is taken


# Detections: the two forms and the box options.

LEFT, RIGHT = (60, 60, 100, 200), (380, 60, 420, 200)


def two_people_video(tmp_path, count=20):
    """A video of one person at the left and one at the right, standing."""
    source = tmp_path / "in.mp4"
    out = av.open(str(source), "w")
    stream = out.add_stream("libx264", rate=FPS)
    stream.codec_context.width, stream.codec_context.height, stream.codec_context.pix_fmt = (
        W,
        H,
        "yuv420p",
    )
    rng = np.random.default_rng(2)
    for i in range(count):
        frame = av.VideoFrame.from_ndarray(
            draw(background("A", rng), [LEFT, RIGHT]), format="rgb24"
        )
        frame.pts = i
        out.mux(stream.encode(frame))
    out.mux(stream.encode(None))
    out.close()
    return source


def xywh(b):
    return [b[0], b[1], b[2] - b[0], b[3] - b[1]]


def json_lines(rows):
    return "".join(json.dumps({"frame": n, "boxes": rows}) + "\n" for n in range(1, 21))


def mot_text(rows):
    return "".join(
        f"{n},{k + 1}," + ",".join(str(v) for v in row) + "\n"
        for n in range(1, 21)
        for k, row in enumerate(rows)
    )


@pytest.mark.parametrize(
    "name, text, options, side",
    [
        ("scores.jsonl", json_lines([[*LEFT, 0.9], [*RIGHT, 0.3]]), ["--min-score", "0.5"], "left"),
        (
            "scores.jsonl",
            json_lines([[*LEFT, 0.3], [*RIGHT, 0.9]]),
            ["--min-score", "0.5"],
            "right",
        ),
        (
            "classes.jsonl",
            json_lines([[*LEFT, 0.9, 0], [*RIGHT, 0.9, 1]]),
            ["--classes", "1"],
            "right",
        ),
        ("xywh.jsonl", json_lines([xywh(RIGHT)]), ["--box-format", "xywh"], "right"),
        (
            "normalized.jsonl",
            json_lines([[v / s for v, s in zip(LEFT, (W, H, W, H), strict=True)]]),
            ["--normalized"],
            "left",
        ),
        (
            "tracks.txt",
            mot_text([[*xywh(LEFT), 0.3], [*xywh(RIGHT), 0.9]]),
            ["--min-score", "0.5"],
            "right",
        ),
        (
            "classes.txt",
            mot_text([[*xywh(LEFT), 1, 2], [*xywh(RIGHT), 1, 1]]),
            ["--classes", "2"],
            "left",
        ),
        ("xyxy.txt", mot_text([[*RIGHT, 1]]), ["--box-format", "xyxy"], "right"),
    ],
    ids=[
        "min-score-left",
        "min-score-right",
        "classes",
        "xywh",
        "normalized",
        "mot-min-score",
        "mot-classes",
        "mot-xyxy",
    ],
)
def test_box_options_apply_to_both_forms(tmp_path, name, text, options, side):
    source = two_people_video(tmp_path)
    (tmp_path / name).write_text(text)
    out = tmp_path / "out.mp4"
    assert (
        main(
            [
                "reframe",
                str(source),
                "--detections",
                str(tmp_path / name),
                "--size",
                "120x240",
                "-o",
                str(out),
                "--no-audio",
                *options,
            ]
        )
        == 0
    )
    reds = [mean_red(p) for _, p in decoded(out)[2]]
    assert all((r < 100) if side == "left" else (r > 150) for r in reds), reds


def test_reading_the_two_forms(tmp_path):
    mot = tmp_path / "tracks.txt"
    mot.write_text("1,7,10,20,30,40,0.9,1,0.5\n1,8,100,20,30,40,0.8,1,1\n3 7 12 20 30 40 0.9 1 1\n")
    read = dets.read_detections(mot)
    assert read.box_format == "xywh" and sorted(read.frames) == [1, 3]
    assert read.scene(1, W, H) == {
        "width": W,
        "height": H,
        "frame": 1,
        "ids": [7, 8],
        "boxes": [[10, 20, 30, 40, 0.9, 1], [100, 20, 30, 40, 0.8, 1]],
    }
    assert read.scene(2, W, H)["boxes"] == []
    detector = (
        tmp_path / "det.txt"
    )  # a detector's rows: id -1, and world coordinates after the class
    detector.write_text("1,-1,10,20,30,40,0.9,-1,-1,-1\n2,-1,10,20,30,40,0.7,-1,-1,-1\n")
    assert "ids" not in dets.read_detections(detector).scene(1, W, H)
    lines = tmp_path / "frames.jsonl"
    lines.write_text(
        '{"boxes": [[1, 2, 3, 4]], "ids": [5], "image": "a.png"}\n\n{"boxes": [], "cut": true}\n'
    )
    read = dets.read_detections(lines)
    assert read.scene(1, W, H) == {
        "width": W,
        "height": H,
        "boxes": [[1, 2, 3, 4]],
        "ids": [5],
        "image": "a.png",
        "frame": 1,
    }
    assert read.scene(2, W, H)["cut"] is True and read.box_format == "xyxy"


# Bad input: one line on standard error, status 1, nothing left behind (and an existing
# output kept as it was).


def audio_only(path):
    with av.open(str(path), "w") as out:
        sound = out.add_stream("aac", rate=44100)
        sound.codec_context.layout = "mono"
        frame = av.AudioFrame.from_ndarray(
            np.zeros((1, 1024), np.float32), format="fltp", layout="mono"
        )
        frame.sample_rate, frame.pts = 44100, 0
        out.mux(sound.encode(frame))
        out.mux(sound.encode(None))


def odd_audio(path):
    """A video with 8-bit PCM audio, which Matroska holds and MP4 does not."""
    with av.open(str(path), "w") as out:
        video = out.add_stream("libx264", rate=FPS)
        video.codec_context.width, video.codec_context.height, video.codec_context.pix_fmt = (
            W,
            H,
            "yuv420p",
        )
        sound = out.add_stream("pcm_u8", rate=8000)
        sound.codec_context.layout = "mono"
        for i in range(30):
            frame = av.VideoFrame.from_ndarray(np.zeros((H, W, 3), np.uint8), format="rgb24")
            frame.pts = i
            out.mux(video.encode(frame))
        samples = av.AudioFrame.from_ndarray(
            np.full((1, 800), 128, np.uint8), format="u8", layout="mono"
        )
        samples.sample_rate, samples.pts = 8000, 0
        out.mux(sound.encode(samples))
        out.mux(sound.encode(None))
        out.mux(video.encode(None))


@pytest.mark.parametrize(
    "video, detections, message",
    [
        ("missing.mp4", None, 'missing.mp4": No such file or directory'),
        ("text.mp4", None, "text.mp4: not a video that can be read"),
        ("audio.m4a", None, "audio.m4a: no video stream"),
        (
            "in.mp4",
            {"frame": 3, "width": 1920, "height": 1080, "boxes": []},
            "dets.jsonl:3: frame 3: boxes of a 1920x1080 frame, but the video's frames are 480x240",
        ),
        (
            "in.mp4",
            "4k",
            "boxes lie wholly outside the 480x240 frame: detections for another frame size?",
        ),
        (
            "in.mp4",
            {"frame": 31, "boxes": []},
            "dets.jsonl:3: frame 31: past the video's last frame, 30",
        ),
        (
            "in.mkv",
            {"frame": 31, "boxes": []},
            "dets.jsonl:3: frame 31: past the video's last frame, 30",
        ),
        (
            "in.mp4",
            {"frame": 1, "boxes": []},
            "dets.jsonl:3: frame 1 given twice (first on line 1)",
        ),
        ("in.mp4", {"frame": 0, "boxes": []}, "dets.jsonl:3: frame 0: frames are counted from 1"),
        ("in.mp4", "{oops", "dets.jsonl:3: not JSON"),
        (
            "in.mp4",
            {"frame": 3, "boxes": [[1, 2, 3]]},
            "dets.jsonl:3: frame 3: box 0: a box has 4 numbers",
        ),
        ("in.mp4", "mot-twice", "dets.txt:2: frame 1: id 4 given twice (first on line 1)"),
        (
            "pcm.mkv",
            None,
            "out.mp4: the audio (pcm_u8) cannot go into a .mp4 file: write .mkv, or leave the audio out",
        ),
    ],
    ids=[
        "missing",
        "undecodable",
        "no-video-stream",
        "another-size",
        "outside",
        "past-the-end",
        "past-the-end-found-at-the-end",
        "frame-twice",
        "frame-zero",
        "not-json",
        "bad-box",
        "mot-id-twice",
        "audio-the-output-cannot-hold",
    ],
)
def test_bad_input_is_one_line_and_leaves_nothing(tmp_path, capsys, video, detections, message):
    make_video(tmp_path / "in.mp4", 30, detections=False)
    make_video(tmp_path / "in.mkv", 30, detections=False)
    (tmp_path / "text.mp4").write_text("not a video\n")
    audio_only(tmp_path / "audio.m4a")
    odd_audio(tmp_path / "pcm.mkv")
    lines = [{"frame": 1, "boxes": [[10, 10, 50, 100]]}, {"frame": 2, "boxes": []}]
    name = "dets.jsonl"
    if detections == "4k":
        lines = [
            {"frame": n, "boxes": [[1200, 600, 1300, 900], [40, 30, 90, 200]]} for n in range(1, 11)
        ]
        text = "".join(json.dumps(e) + "\n" for e in lines)
    elif detections == "mot-twice":
        name, text = "dets.txt", "1,4,10,10,40,90,0.9\n1,4,12,10,40,90,0.9\n"
    else:
        text = "".join(json.dumps(e) + "\n" for e in lines)
        if detections is not None:
            text += (detections if isinstance(detections, str) else json.dumps(detections)) + "\n"
    (tmp_path / name).write_text(text)
    (tmp_path / "out.mp4").write_bytes(b"the old output")
    before = sorted(p.name for p in tmp_path.iterdir())
    status = main(
        [
            "reframe",
            str(tmp_path / video),
            "--detections",
            str(tmp_path / name),
            "--size",
            "120x240",
            "-o",
            str(tmp_path / "out.mp4"),
        ]
    )
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1 and message in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "out.mp4").read_bytes() == b"the old output"


@pytest.mark.parametrize(
    "how", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["ctrl-c", "terminate", "hang-up"]
)
def test_an_interrupted_run_leaves_no_partial_output(tmp_path, how):
    source = tmp_path / "in.mp4"
    write_lines(tmp_path / "dets.jsonl", make_video(source, 250))
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kavrelin",
            "reframe",
            str(source),
            "--detections",
            str(tmp_path / "dets.jsonl"),
            "--size",
            "240x480",
            "--preset",
            "veryslow",
            "-o",
            str(tmp_path / "out.mp4"),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        **CTRL_C_ON,
    )
    deadline = time.monotonic() + 60
    # Wait until the video is being written (its temporary file has grown), then interrupt.
    while not any(
        p.name.startswith(".out.mp4.") and p.stat().st_size > 0 for p in tmp_path.iterdir()
    ):
        assert child.poll() is None and time.monotonic() < deadline, child.communicate()
        time.sleep(0.02)
    child.send_signal(how)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 130 and err == b"", err
    assert leftovers(tmp_path, {"in.mp4", "dets.jsonl"}) == []


@pytest.mark.parametrize(
    "stop_at, decoded_at_most",
    [(10, 12), (60, 60)],
    ids=["while-decoding", "while-the-held-frames-are-written"],
)
def test_a_stop_ends_the_run_at_the_next_frame_and_leaves_nothing(
    tmp_path, stop_at, decoded_at_most
):
    import threading

    source = tmp_path / "in.mp4"
    make_video(source, 60)
    stop = threading.Event()

    class Counting:  # a detector that asks for the stop once it has seen frame stop_at
        batch_size = 1
        seen = 0

        def detect(self, images):
            self.seen += len(images)
            if self.seen >= stop_at:
                stop.set()
            return [[[20, 20, 60, 200]] for _ in images]

    detector = Counting()
    with pytest.raises(KeyboardInterrupt):
        kavrelin.reframe(
            source,
            tmp_path / "out.mp4",
            size=(120, 240),
            detect=detector,
            look_ahead=1.0,
            stop=stop,
        )
    assert detector.seen <= decoded_at_most
    assert leftovers(tmp_path, {"in.mp4"}) == []


@pytest.mark.parametrize(
    "options, message",
    [
        (["--size", "121x240"], "even width and height"),
        (["--size", "120x240", "-o", "out.gif"], "writes .mp4, .m4v, .mov, .mkv files, not .gif"),
        (["--size", "120x240", "--preset", "quick"], "--preset takes one of"),
    ],
)
def test_requests_that_cannot_be_written_are_refused_before_decoding(
    tmp_path, capsys, options, message
):
    source = tmp_path / "in.mp4"
    write_lines(tmp_path / "dets.jsonl", make_video(source, 5))
    args = ["reframe", str(source), "--detections", str(tmp_path / "dets.jsonl"), *options]
    if "-o" not in options:
        args += ["-o", str(tmp_path / "out.mp4")]
    assert main(args) == 2  # a mistake in the arguments: told with the usage
    assert message in capsys.readouterr().err
    assert leftovers(tmp_path, {"in.mp4", "dets.jsonl"}) == []


def silhouette(picture, x, y, s):
    """A dark figure standing upright (head, body, arms and legs), ``s`` times some 110 px tall,
    for OpenCV's people detector to find."""
    import cv2

    ink = (40, 40, 40)
    cv2.circle(picture, (x, y + int(12 * s)), int(11 * s), ink, -1)
    cv2.ellipse(picture, (x, y + int(60 * s)), (int(20 * s), int(38 * s)), 0, 0, 360, ink, -1)
    for side in (-1, 1):
        cv2.line(
            picture,
            (x + side * int(8 * s), y + int(90 * s)),
            (x + side * int(14 * s), y + int(150 * s)),
            ink,
            int(9 * s),
        )
        cv2.line(
            picture,
            (x + side * int(18 * s), y + int(35 * s)),
            (x + side * int(26 * s), y + int(90 * s)),
            ink,
            int(7 * s),
        )


@pytest.mark.parametrize(
    "width, height, x, scale",
    [(480, 240, 150, 1.25), (1280, 720, 900, 3.5)],
    ids=["searched-as-it-is", "searched-smaller"],
)
def test_detect_finds_people_itself(tmp_path, monkeypatch, width, height, x, scale):
    pytest.importorskip("cv2")
    source = tmp_path / "in.mp4"
    with av.open(str(source), "w") as out:
        stream = out.add_stream("libx264", rate=FPS)
        stream.codec_context.width, stream.codec_context.height = width, height
        stream.codec_context.pix_fmt = "yuv420p"
        for i in range(6):
            picture = np.full((height, width, 3), 200, np.uint8)
            silhouette(picture, x, 10, scale)
            frame = av.VideoFrame.from_ndarray(picture, format="rgb24")
            frame.pts = i
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    given = []
    real = files.plan_video

    def recording(frames, **options):
        return real((given.append(f) or f for f in frames), **options)

    monkeypatch.setattr(files, "plan_video", recording)
    written = kavrelin.reframe(source, tmp_path / "out.mp4", size=(120, 240), detect="hog")
    assert [(w.first_frame, w.last_frame) for w in written] == [(1, 6)]
    # Every frame's boxes include the figure, in the frame's own pixels.
    for frame in given:
        assert any(
            abs((b[0] + b[2]) / 2 - x) < 15 * scale
            and b[1] < 10 + 20 * scale
            and b[3] > 10 + 140 * scale
            for b in frame["boxes"]
        ), frame["boxes"]


def test_the_command_line_starts_without_loading_pyav():
    run = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys; from kavrelin.cli import build_parser; "
            "build_parser(); print('av' in sys.modules, 'numpy' in sys.modules)",
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    assert run.stdout.split() == ["False", "False"]


def test_crops_all_removes_only_the_older_videos_it_wrote(tmp_path, capsys):
    # A first run with more crop tracks than the second: the second removes the numbered
    # videos of the first that it does not replace, and leaves the user's own files of such
    # names (a video it did not write, a note) as they are, saying so.
    source = tmp_path / "in.mp4"
    entries = make_video(source, 80, cut_at=50)
    first = kavrelin.reframe(
        source, tmp_path / "out.mp4", size=(120, 240), detections=entries, crops="all"
    )
    assert len(first) >= 3
    theirs = tmp_path / f"out-{len(first) + 1}.mp4"
    make_video(theirs, 5, detections=False)
    note = tmp_path / f"out-{len(first) + 2}.mp4"
    note.write_text("not a video\n")
    alone = [{"frame": e["frame"], "boxes": [[380, 50, 424, 205]]} for e in entries[:49]]
    write_lines(tmp_path / "one.jsonl", alone)
    assert (
        main(
            [
                "reframe",
                str(source),
                "--detections",
                str(tmp_path / "one.jsonl"),
                "--size",
                "120x240",
                "-o",
                str(tmp_path / "out.mp4"),
                "--crops",
                "all",
                "--no-cuts",
            ]
        )
        == 0
    )
    err = capsys.readouterr().err
    second = sorted(p.name for p in tmp_path.glob("out-*.mp4") if p not in (theirs, note))
    assert second == ["out-1.mp4"]
    assert theirs.exists() and note.read_text() == "not a video\n"
    assert [line.split(":")[1].strip() for line in err.splitlines()] == ["warning"] * 2, err
    assert str(theirs) in err and str(note) in err
    assert leftovers(tmp_path, {"in.mp4", "one.jsonl", "out-1.mp4", theirs.name, note.name}) == []


def test_crops_all_leaves_out_crop_tracks_shorter_than_the_minimum(tmp_path, monkeypatch):
    # The camera gives one crop track of 3 frames among long ones: with --crops all it is no
    # video of its own (by default shorter than the hold time), and the rest are numbered on
    # without a gap; min_length=0 writes it too.
    from kavrelin.video.plans import VideoPlan

    source = tmp_path / "in.mp4"
    make_video(source, 60, detections=False)

    def planned(frames, **options):
        for t, _ in enumerate(frames):
            crops, ids = [(0, 0, 120, 240)], [7]
            if 10 <= t < 13:
                crops, ids = crops + [(200, 0, 320, 240)], ids + [8]
            if t >= 20:
                crops, ids = crops + [(360, 0, 480, 240)], ids + [9]
            yield VideoPlan(
                tuple(crops), tuple(ids), ((),) * len(crops), t == 0, False, (), (), None
            )

    monkeypatch.setattr(files, "plan_video", planned)
    entries = [{"frame": n, "boxes": [[0, 0, 10, 10]]} for n in range(1, 61)]  # planned above
    with pytest.warns(files.ReframeWarning, match="1 crop track"):
        written = kavrelin.reframe(
            source, tmp_path / "out.mp4", size=(120, 240), detections=entries, crops="all"
        )
    assert [(w.path.name, w.crop_id, w.first_frame, w.last_frame) for w in written] == [
        ("out-1.mp4", 7, 1, 60),
        ("out-2.mp4", 9, 21, 60),
    ]
    assert leftovers(tmp_path, {"in.mp4", "out-1.mp4", "out-2.mp4"}) == []
    written = kavrelin.reframe(
        source, tmp_path / "out.mp4", size=(120, 240), detections=entries, crops="all", min_length=0
    )
    assert [(w.path.name, w.crop_id) for w in written] == [
        ("out-1.mp4", 7),
        ("out-2.mp4", 8),
        ("out-3.mp4", 9),
    ]


def test_one_camera_shows_the_middle_before_any_crop_and_the_last_crop_while_there_is_none(
    tmp_path, monkeypatch
):
    from kavrelin.video.plans import VideoPlan

    source = tmp_path / "in.mp4"
    make_video(source, 30, detections=False)

    def planned(frames, **options):
        for t, _ in enumerate(frames):
            crops = [(0, 0, 120, 240)] if 10 <= t < 20 else []
            yield VideoPlan(
                tuple(crops),
                tuple(range(len(crops))),
                ((),) * len(crops),
                t == 0,
                False,
                (),
                (),
                None,
            )

    monkeypatch.setattr(files, "plan_video", planned)
    entries = [{"frame": n, "boxes": [[0, 0, 10, 10]]} for n in range(1, 31)]  # planned above
    kavrelin.reframe(source, tmp_path / "out.mp4", size=(120, 240), detections=entries)
    _, _, frames = decoded(tmp_path / "out.mp4")
    # Red rises from left to right: the middle of the picture is half red, its left edge dark.
    red = [picture[..., 0].mean() for _, picture in frames]
    assert all(100 < r < 160 for r in red[:10]), red[:10]
    assert all(r < 60 for r in red[10:]), red[10:]


def test_repeated_source_timestamps_still_rise_in_the_output(tmp_path):
    source = tmp_path / "in.mkv"  # Matroska takes a timestamp twice, as some recorders write them
    pts = [0, 40, 40, 80, 120, 120, 160, 200]
    make_video(source, len(pts), pts=pts, time_base=Fraction(1, 1000), detections=False)
    entries = [{"frame": n, "boxes": [[100, 50, 140, 200]]} for n in range(1, len(pts) + 1)]
    kavrelin.reframe(source, tmp_path / "out.mp4", size=(120, 240), detections=entries)
    _, _, frames = decoded(tmp_path / "out.mp4")
    times = [t for t, _ in frames]
    assert len(times) == len(pts) and all(a < b for a, b in zip(times, times[1:], strict=False)), (
        times
    )


@pytest.mark.parametrize("declared, warned", [(1, False), (2, True)], ids=["rounding", "cut-short"])
def test_a_header_one_frame_longer_than_the_video_is_a_durations_rounding(
    tmp_path, monkeypatch, declared, warned
):
    from kavrelin.video import reading

    source = tmp_path / "in.mp4"
    entries = make_video(source, 20)
    monkeypatch.setattr(reading, "declared_frames", lambda stream, rate: 20 + declared)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kavrelin.reframe(source, tmp_path / "out.mp4", size=(120, 240), detections=entries)
    told = [str(w.message) for w in caught if issubclass(w.category, files.ReframeWarning)]
    assert told == (
        [
            f"{source}: the video ends after frame 20, though its header says {20 + declared} frames "
            f"(cut short?): the output has 20 frames"
        ]
        if warned
        else []
    )


def test_names_that_only_look_numbered_are_no_crop_tracks(tmp_path, recwarn):
    # NAME-0 and NAME-01 are no names reframe gives: the video itself may be one, and a file
    # of the other is neither replaced, removed nor warned of.
    source = tmp_path / "out-0.mp4"
    entries = make_video(source, 20)
    (tmp_path / "out-01.mp4").write_text("the user's\n")
    written = kavrelin.reframe(
        source, tmp_path / "out.mp4", size=(120, 240), detections=entries, crops="all", min_length=0
    )
    assert [w.path.name for w in written][:1] == ["out-1.mp4"]
    assert (tmp_path / "out-01.mp4").read_text() == "the user's\n" and source.exists()
    assert [str(w.message) for w in recwarn if issubclass(w.category, files.ReframeWarning)] == []


@pytest.mark.parametrize(
    "case", ["no-person", "look-ahead", "short-track", "users-file", "cut-short"]
)
def test_each_warning_names_the_line_that_called_reframe(tmp_path, monkeypatch, case):
    from kavrelin.video import reading

    source = tmp_path / "in.mp4"
    entries = make_video(source, 80, cut_at=50)
    options = {
        "no-person": {"detections": [{"frame": 1, "boxes": []}]},
        "look-ahead": {"look_ahead": 30.0},
        "short-track": {"crops": "all", "min_length": 1.5},
        "users-file": {"crops": "all", "min_length": 0},
    }.get(case, {})
    if case == "users-file":
        make_video(tmp_path / "out-9.mp4", 5, detections=False)
    if case == "cut-short":
        monkeypatch.setattr(reading, "declared_frames", lambda stream, rate: 90)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kavrelin.reframe(
            source, tmp_path / "out.mp4", size=(120, 240), **{"detections": entries, **options}
        )
    told = [w for w in caught if issubclass(w.category, files.ReframeWarning)]
    assert len(told) == 1 and told[0].filename == __file__, [
        (str(w.message), w.filename) for w in told
    ]
