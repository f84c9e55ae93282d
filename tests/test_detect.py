"""The detector layer: a model's candidates turned into people (person class, minimum score,
clipping, overlapping boxes merged), the detector run on every Nth frame, OpenCV's people
detector on pictures, and the plumbing of the model kinds and the commands on a tiny detection
model made here (random or set weights, saved to a temporary folder: nothing downloaded).
"""

import json
import math

import pytest

np = pytest.importorskip("numpy")

from kavrelin.cli import main  # noqa: E402
from kavrelin.detect import every, people  # noqa: E402

# --- a model's candidates to people ---------------------------------------------------------


@pytest.mark.parametrize(
    "boxes, labels, scores, want",
    [
        ([[10, 10, 50, 90]], [1], [0.95], [[10, 10, 50, 90, 0.95]]),
        ([[10, 10, 50, 90]], [3], [0.99], []),  # not a person
        (
            [[10, 10, 50, 90], [60, 10, 90, 90]],
            [1, 1],
            [0.9, 0.89],
            [[10, 10, 50, 90, 0.9]],
        ),  # the minimum is kept
        (
            [[-20, -5, 50, 120]],
            [1],
            [0.95],
            [[0, 0, 50, 100, 0.95]],
        ),  # clipped to the 100 x 100 picture
        ([[120, 10, 150, 90]], [1], [0.95], []),  # wholly outside
        # IoU 0.75: one person, the stronger box kept; IoU 0.6: two people
        ([[0, 0, 40, 100], [0, 0, 30, 100]], [1, 1], [0.91, 0.97], [[0, 0, 30, 100, 0.97]]),
        (
            [[0, 0, 40, 100], [10, 0, 50, 100]],
            [1, 1],
            [0.91, 0.97],
            [[10, 0, 50, 100, 0.97], [0, 0, 40, 100, 0.91]],
        ),
        # two boxes whose overlap is 0.75 only once the first is clipped
        ([[-40, 0, 40, 100], [0, 0, 30, 100]], [1, 1], [0.99, 0.97], [[0, 0, 40, 100, 0.99]]),
    ],
    ids=[
        "person",
        "other-class",
        "min-score",
        "clipped",
        "outside",
        "merged",
        "side-by-side",
        "merged-after-clipping",
    ],
)
def test_people_of_a_models_candidates(boxes, labels, scores, want):
    assert people.people_boxes(boxes, labels, scores, 1, 100, 100, 0.9) == want


@pytest.mark.parametrize(
    "second, merged",
    [
        ([0, 0, 71, 100], True),  # IoU 0.71
        ([0, 0, 69, 100], False),  # IoU 0.69
        ([0, 0, 70, 100], False),  # IoU 0.70: not above the threshold
    ],
    ids=["0.71", "0.69", "0.70"],
)
def test_overlapping_boxes_merge_above_the_threshold(second, merged):
    first = [0, 0, 100, 100, 0.8]
    got = people.merged([first, [*second, 0.9]])
    assert got == ([[*second, 0.9]] if merged else [[*second, 0.9], first])


def test_merging_keeps_the_order_of_equal_scores():
    boxes = [[0, 0, 10, 10, 0.9], [0, 0, 10, 9.9, 0.9], [50, 0, 60, 10, 0.95]]
    assert people.merged(boxes) == [boxes[2], boxes[0]]


# --- every Nth frame --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "given, fps, want",
    [
        (1, 25.0, 1),
        ("4", 25.0, 4),
        ("5fps", 30.0, 6),
        ("5FPS", 24.0, 5),
        (2.5, 25.0, 10),
        ("50fps", 25.0, 1),
        (0, 25.0, "1 or more"),
        ("0fps", 25.0, "above 0"),
        ("often", 25.0, "such as 5fps"),
        (True, 25.0, "N frames"),
    ],
    ids=[
        "one",
        "text",
        "rate",
        "rate-case",
        "float-rate",
        "rate-above-fps",
        "zero",
        "zero-rate",
        "word",
        "bool",
    ],
)
def test_detect_every_n_frames_or_at_a_rate(given, fps, want):
    if isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            every.frames_between(given, fps)
    else:
        assert every.frames_between(given, fps) == want


def test_boxes_between_detections_move_along_the_line_and_others_stay_on_their_side():
    before = [[0, 0, 10, 20, 0.9], [100, 0, 110, 20, 0.99]]  # the second leaves
    after = [[4, 2, 14, 22, 0.95], [200, 0, 210, 20, 0.97]]  # the second arrives
    assert every.between(before, after, 0.25) == [[1, 0.5, 11, 20.5, 0.9], [100, 0, 110, 20, 0.99]]
    assert every.between(before, after, 0.5) == [[2, 1, 12, 21, 0.9], [200, 0, 210, 20, 0.97]]


@pytest.mark.parametrize(
    "frames, step, batch",
    [(10, 3, 1), (10, 3, 2), (9, 4, 3), (1, 5, 1), (7, 1, 4)],
    ids=["step-3", "step-3-batches", "last-off-the-grid", "one-frame", "every-frame"],
)
def test_the_detector_runs_on_every_nth_frame_and_the_last(frames, step, batch):
    seen = []

    def detect(batch_of):  # a person walking right 3 px a frame
        assert len(batch_of) <= batch
        seen.extend(batch_of)
        return [[[3.0 * f, 0.0, 3.0 * f + 10, 30.0, 0.9]] for f in batch_of]

    got = list(every.detect_every(range(frames), detect, step, batch))
    assert [f for f, _ in got] == list(range(frames))
    assert seen == sorted({*range(0, frames, step), frames - 1})
    # Between detections the box moves as the walker did.
    assert all(
        b == [[pytest.approx(3.0 * f), 0.0, pytest.approx(3.0 * f + 10), 30.0, 0.9]] for f, b in got
    )


def test_every_5th_frame_keeps_real_walkers_in_place():
    # The annotated people of real video frames as the boxes of every frame: drawn from every
    # 5th frame, nearly all of them are where they were (IoU 0.5), and few boxes are extra.
    from conftest import real_scenes

    scenes = real_scenes("tud-frames.jsonl")
    if scenes is None:
        pytest.skip("the TUD frames are not on this machine (../shared/data or $KAVRELIN_DATA)")
    found = extra = total = drawn_total = 0
    for name in sorted({s["sequence"] for s in scenes}):
        ref = [
            [[*b[:4], 1.0] for b in s["boxes"]]
            for s in sorted((s for s in scenes if s["sequence"] == name), key=lambda s: s["frame"])
        ]
        drawn = [
            b
            for _, b in every.detect_every(
                list(range(len(ref))), lambda fs, ref=ref: [ref[f] for f in fs], 5
            )
        ]
        for want, got in zip(ref, drawn, strict=True):
            total += len(want)
            drawn_total += len(got)
            hit = sum(1 for w in want if any(people.overlap(w, g) >= 0.5 for g in got))
            found += hit
            extra += max(0, len(got) - hit)
    assert total > 1000
    assert found / total >= 0.98
    assert extra / drawn_total <= 0.02


# --- OpenCV's people detector on pictures --------------------------------------------------------


def test_hog_finds_a_drawn_figure_in_a_picture_and_an_array():
    pytest.importorskip("cv2")
    from PIL import Image
    from test_reframe import silhouette

    from kavrelin.detect import load_detector

    picture = np.full((240, 480, 3), 200, np.uint8)
    silhouette(picture, 150, 10, 1.25)
    hog = load_detector("hog")
    for given in (picture, Image.fromarray(picture)):
        boxes = hog(given)
        assert any(abs((b[0] + b[2]) / 2 - 150) < 20 and b[1] < 35 and b[3] > 185 for b in boxes), (
            boxes
        )
        assert all(0 <= b[0] < b[2] <= 480 and 0 <= b[1] < b[3] <= 240 for b in boxes)


# --- a tiny detection model -----------------------------------------------------------------


def tiny_model(folder, *, draw=0, label=None, person_logit=10.0, box=None, no_object=0.0):
    """A DETR of a few thousand weights, saved as transformers saves a model: random, its
    queries leaning to the person class, or with ``label`` every query saying that class (person
    at ``person_logit`` against 0 for the others) and, with ``box`` (centre x, y, width, height
    in fractions), that box; ``no_object`` is the logit of DETR's "no object" class."""
    torch = pytest.importorskip("torch")
    transformers = pytest.importorskip("transformers")
    torch.manual_seed(draw)
    backbone = transformers.ResNetConfig(
        embedding_size=8, hidden_sizes=[8, 8, 8, 16], depths=[1, 1, 1, 1], out_features=["stage4"]
    )
    config = transformers.DetrConfig(
        use_timm_backbone=False,
        backbone_config=backbone,
        use_pretrained_backbone=False,
        d_model=16,
        encoder_layers=1,
        decoder_layers=1,
        encoder_attention_heads=2,
        decoder_attention_heads=2,
        encoder_ffn_dim=32,
        decoder_ffn_dim=32,
        num_queries=6,
        id2label={0: "N/A", 1: "person", 2: "car"},
        label2id={"N/A": 0, "person": 1, "car": 2},
    )
    model = transformers.DetrForObjectDetection(config).eval()
    with torch.no_grad():
        if label is None:
            model.class_labels_classifier.bias[1] += 4.0
        else:
            head = model.class_labels_classifier
            head.weight.zero_()
            head.bias.copy_(torch.tensor([0.0, 0.0, 0.0, 0.0]))
            head.bias[label] = person_logit if label == 1 else 10.0
            head.bias[-1] = no_object
        if box is not None:
            last = model.bbox_predictor.layers[-1]
            last.weight.zero_()
            last.bias.copy_(torch.logit(torch.tensor(box, dtype=torch.float32)))
    model.save_pretrained(folder)
    (folder / "preprocessor_config.json").write_text(
        json.dumps(
            {
                "size": {"shortest_edge": 64, "longest_edge": 96},
                "do_rescale": True,
                "rescale_factor": 1 / 255,
                "do_normalize": True,
                "image_mean": [0.5, 0.5, 0.5],
                "image_std": [0.25, 0.25, 0.25],
            }
        )
    )
    return folder


@pytest.fixture(scope="module")
def centred(tmp_path_factory):
    """Every query a person at the centre of the picture, half its width and height."""
    return tiny_model(tmp_path_factory.mktemp("centred"), label=1, box=[0.5, 0.5, 0.5, 0.5])


# softmax of (0, ln 12, 0, 0): the person at 0.8; of (0, 1, 0, 1.2): "no object" the likeliest,
# and the person, at 0.34, the likeliest of the classes, as DETR's own post-processing takes it
@pytest.mark.parametrize(
    "label, person_logit, no_object, box, min_score, want",
    [
        (
            1,
            10.0,
            0.0,
            [0.5, 0.5, 0.5, 0.5],
            0.9,
            [[37.5, 25.0, 112.5, 75.0]],
        ),  # six queries, one person
        (1, 10.0, 0.0, [0.1, 0.5, 0.4, 0.5], 0.9, [[0.0, 25.0, 45.0, 75.0]]),  # clipped on the left
        (2, 10.0, 0.0, [0.5, 0.5, 0.5, 0.5], 0.5, []),  # a car
        (1, math.log(12), 0.0, [0.5, 0.5, 0.5, 0.5], 0.79, [[37.5, 25.0, 112.5, 75.0]]),
        (1, math.log(12), 0.0, [0.5, 0.5, 0.5, 0.5], 0.81, []),
        (1, 1.0, 1.2, [0.5, 0.5, 0.5, 0.5], 0.3, [[37.5, 25.0, 112.5, 75.0]]),
    ],
    ids=[
        "one-person",
        "clipped",
        "car",
        "score-0.8-kept",
        "score-0.8-dropped",
        "no-object-not-a-class",
    ],
)
def test_a_model_by_folder_gives_its_people(
    tmp_path, label, person_logit, no_object, box, min_score, want
):
    from PIL import Image

    from kavrelin.detect import load_detector

    folder = tiny_model(
        tmp_path / "model", label=label, person_logit=person_logit, box=box, no_object=no_object
    )
    detector = load_detector(str(folder), min_score=min_score, threads=1)
    assert detector.kind == "detr"
    found = detector(Image.new("RGB", (150, 100), "gray"))
    assert [b[:4] for b in found] == [pytest.approx(w, abs=0.01) for w in want]


def test_pictures_of_every_kind_give_the_same_boxes(tmp_path):
    av = pytest.importorskip("av")
    from PIL import Image

    from kavrelin.detect import load_detector

    detector = load_detector(str(tiny_model(tmp_path / "model", draw=3)), min_score=0.0, threads=1)
    rng = np.random.default_rng(5)
    array = rng.integers(0, 256, (90, 160, 3), np.uint8)
    frame = av.VideoFrame.from_ndarray(array, format="rgb24")
    from_array, from_pillow, from_frame = detector.detect([array, Image.fromarray(array), frame])
    assert from_array and from_array == from_pillow == from_frame


def test_an_onnx_export_gives_pytorchs_boxes(tmp_path):
    pytest.importorskip("onnxruntime")
    pytest.importorskip("onnxscript")
    from kavrelin.detect import export_onnx, load_detector

    model = tiny_model(tmp_path / "model", draw=1)
    folder = export_onnx(tmp_path / "export", str(model))
    assert sorted(p.name for p in folder.iterdir()) == ["kavrelin-detector.json", "model.onnx"]
    assert [
        p.name for p in tmp_path.iterdir() if p.name.startswith(".")
    ] == []  # no temporary folder left
    torch_detector = load_detector(str(model), min_score=0.0, threads=1)
    onnx_detector = load_detector(str(folder), min_score=0.0, threads=1)
    assert onnx_detector.kind == "onnx"
    rng = np.random.default_rng(2)
    pictures = [
        rng.integers(0, 256, (90, 160, 3), np.uint8),
        rng.integers(0, 256, (200, 120, 3), np.uint8),
    ]
    for theirs, ours in zip(
        torch_detector.detect(pictures), onnx_detector.detect(pictures), strict=True
    ):
        assert theirs and len(theirs) == len(ours)
        assert all(
            abs(p - q) <= 0.5
            for a, b in zip(theirs, ours, strict=True)
            for p, q in zip(a[:4], b[:4], strict=True)
        )
    # Exporting again replaces the export; a folder of other files is refused.
    export_onnx(folder, str(model))
    (tmp_path / "mine").mkdir()
    (tmp_path / "mine" / "notes.txt").write_text("mine")
    with pytest.raises(ValueError, match="is no detector export"):
        export_onnx(tmp_path / "mine", str(model))


# --- the commands -----------------------------------------------------------------------------


def photos(folder, count=3):
    from PIL import Image

    folder.mkdir()
    for k in range(count):
        Image.new("RGB", (150 + 10 * k, 100), "gray").save(folder / f"p{k}.jpg")
    return folder


def test_detect_writes_a_scene_a_photo(tmp_path, centred, capsys):
    folder = photos(tmp_path / "photos")
    (folder / "sub").mkdir()
    (folder / "sub" / "q.png").write_bytes((folder / "p0.jpg").read_bytes())  # a JPEG named .png
    (folder / "notes.txt").write_text("no photo")
    from PIL import Image

    Image.new("RGB", (600, 400), "gray").save(
        folder / "q-big.jpg"
    )  # decoded at a quarter of its size
    assert (
        main(
            [
                "detect",
                str(folder),
                "-o",
                str(tmp_path / "scenes.jsonl"),
                "--detector",
                str(centred),
            ]
        )
        == 0
    )
    scenes = [json.loads(line) for line in (tmp_path / "scenes.jsonl").read_text().splitlines()]
    assert [(s["image"], s["width"], s["height"]) for s in scenes] == [
        ("p0.jpg", 150, 100),
        ("p1.jpg", 160, 100),
        ("p2.jpg", 170, 100),
        ("q-big.jpg", 600, 400),
        ("sub/q.png", 150, 100),
    ]
    for s in scenes:
        ((x1, y1, x2, y2, score),) = s["boxes"]
        w, h = s["width"], s["height"]
        assert (x1, y1, x2, y2) == pytest.approx((w / 4, h / 4, w * 3 / 4, h * 3 / 4), abs=0.01)
        assert score > 0.99
    assert "5 people in 5 photos" in capsys.readouterr().err
    # The scenes plan and cut as any others.
    assert (
        main(
            [
                "crop",
                str(tmp_path / "scenes.jsonl"),
                "--images",
                str(folder),
                "--output",
                str(tmp_path / "crops"),
                "--size",
                "64x64",
            ]
        )
        == 0
    )
    assert len(list((tmp_path / "crops").glob("*.jpg"))) == 4


def test_a_photo_that_cannot_be_read_is_told_and_the_others_detected(tmp_path, centred, capsys):
    folder = photos(tmp_path / "photos", 2)
    (folder / "broken.jpg").write_bytes(b"not a picture")
    status = main(
        ["detect", str(folder), "-o", str(tmp_path / "scenes.jsonl"), "--detector", str(centred)]
    )
    assert status == 1
    err = capsys.readouterr().err
    assert "broken.jpg" in err and "1 photo not detected" in err
    assert len((tmp_path / "scenes.jsonl").read_text().splitlines()) == 2


def test_detect_writes_the_frames_of_a_video_for_reframe(tmp_path, centred):
    from test_reframe import make_video

    make_video(tmp_path / "in.mp4", 12, detections=False)
    assert (
        main(
            [
                "detect",
                str(tmp_path / "in.mp4"),
                "-o",
                str(tmp_path / "frames.jsonl"),
                "--detector",
                str(centred),
                "--detect-every",
                "5",
            ]
        )
        == 0
    )
    frames = [json.loads(line) for line in (tmp_path / "frames.jsonl").read_text().splitlines()]
    assert [f["frame"] for f in frames] == list(range(1, 13))
    assert all(f["boxes"][0][:4] == pytest.approx([120, 60, 360, 180]) for f in frames)
    assert (
        main(
            [
                "reframe",
                str(tmp_path / "in.mp4"),
                "--detections",
                str(tmp_path / "frames.jsonl"),
                "--size",
                "120x240",
                "-o",
                str(tmp_path / "out.mp4"),
            ]
        )
        == 0
    )


def test_crop_detect_cuts_a_folder_and_resumes_without_the_model(tmp_path, capsys):
    import shutil

    model = tiny_model(tmp_path / "model", label=1, box=[0.5, 0.5, 0.5, 0.5])
    folder = photos(tmp_path / "photos")
    args = [
        "crop",
        "--detect",
        "--detector",
        str(model),
        "--images",
        str(folder),
        "--output",
        str(tmp_path / "crops"),
        "--size",
        "64x64",
    ]
    assert main(args) == 0
    assert "(3 written, 0 kept)" in capsys.readouterr().err
    first = {p.name: p.stat().st_mtime_ns for p in (tmp_path / "crops").glob("*.jpg")}
    assert len(first) == 3
    shutil.rmtree(model)  # a resumed run that has nothing new to detect needs no model
    assert main(args) == 0
    assert "(0 written, 3 kept)" in capsys.readouterr().err
    assert {p.name: p.stat().st_mtime_ns for p in (tmp_path / "crops").glob("*.jpg")} == first
    # A photo changed since is detected again: here the model is missing, and that photo fails.
    from PIL import Image

    Image.new("RGB", (150, 100), "white").save(folder / "p1.jpg")
    assert main(args) == 1
    err = capsys.readouterr().err
    assert "no such folder" in err or "not in the hub's cache" in err


@pytest.mark.parametrize(
    "args, message",
    [
        (["detect", "V.mp4", "P.jpg", "-o", "OUT"], "one video alone"),
        (["detect", "P.jpg", "-o", "OUT", "--detect-every", "3"], "--detect-every is for a video"),
        (["detect", "EMPTY", "-o", "OUT"], "no photos"),
        (["detect", "P.jpg", "-o", "OUT", "--detector", "./nowhere"], "./nowhere: no such folder"),
        (["crop", "S.jsonl", "--detect", "--images", "EMPTY", "--output", "OUT"], "or --detect"),
        (["crop", "--images", "EMPTY", "--output", "OUT"], "or --detect"),
        (
            ["crop", "S.jsonl", "--images", "EMPTY", "--output", "OUT", "--detector", "hog"],
            "go with --detect",
        ),
        (
            [
                "reframe",
                "V.mp4",
                "--detections",
                "S.jsonl",
                "--detector",
                "hog",
                "--size",
                "120x240",
                "-o",
                "O.mp4",
            ],
            "go with --detect",
        ),
        (
            [
                "reframe",
                "V.mp4",
                "--detect",
                "--detect-every",
                "0",
                "--size",
                "120x240",
                "-o",
                "O.mp4",
                "--detector",
                "hog",
            ],
            "1 or more",
        ),
    ],
    ids=[
        "video-and-photo",
        "every-for-photos",
        "no-photos",
        "no-folder",
        "crop-scenes-and-detect",
        "crop-neither",
        "crop-detector-alone",
        "reframe-detector-alone",
        "reframe-every-0",
    ],
)
def test_mistakes_are_one_line(tmp_path, capsys, args, message):
    from PIL import Image
    from test_reframe import make_video

    (tmp_path / "EMPTY").mkdir()
    Image.new("RGB", (20, 20)).save(tmp_path / "P.jpg")
    (tmp_path / "S.jsonl").write_text("")
    make_video(tmp_path / "V.mp4", 3, detections=False)
    names = {"V.mp4", "P.jpg", "EMPTY", "OUT", "S.jsonl", "O.mp4"}
    status = main([str(tmp_path / a) if a in names else a for a in args])
    assert status in (1, 2)
    err = capsys.readouterr().err.strip().splitlines()
    assert message in err[-1]
    assert not (tmp_path / "OUT").exists() and not (tmp_path / "O.mp4").exists()


class _Answer(Exception):
    def __init__(self, status):
        super().__init__(f"HTTP {status}")
        self.response = type("Response", (), {"status_code": status})()


@pytest.mark.parametrize(
    "cause, message",
    [
        (_Answer(403), "the hub refused it (HTTP 403): name a model it serves"),
        (
            OSError("Connection refused"),
            "the hub cannot be reached: download it once where there is a network "
            "(hf download owner/model), or give the folder",
        ),
    ],
    ids=["refused", "unreachable"],
)
def test_a_model_not_to_be_had_is_one_line_saying_why(monkeypatch, cause, message):
    hub = pytest.importorskip("huggingface_hub")
    from kavrelin.detect import DetectorError, load_detector

    def download(*args, **kwargs):
        try:
            raise cause
        except Exception as e:
            raise hub.errors.LocalEntryNotFoundError("not found locally") from e

    monkeypatch.setattr(hub, "snapshot_download", download)
    with pytest.raises(DetectorError, match="owner/model is not in the hub's cache") as caught:
        load_detector("owner/model")
    assert message in str(caught.value) and "\n" not in str(caught.value)


def test_reframe_detects_every_nth_frame_with_the_named_detector(tmp_path, centred, monkeypatch):
    from test_reframe import make_video

    from kavrelin.detect import models

    make_video(tmp_path / "in.mp4", 20, detections=False)
    seen = []
    real = models.ModelDetector.detect
    monkeypatch.setattr(
        models.ModelDetector,
        "detect",
        lambda self, images: seen.append(len(images)) or real(self, images),
    )
    assert (
        main(
            [
                "reframe",
                str(tmp_path / "in.mp4"),
                "--detect",
                "--detector",
                str(centred),
                "--threads",
                "1",
                "--detect-every",
                "10fps",
                "--size",
                "120x240",
                "-o",
                str(tmp_path / "out.mp4"),
            ]
        )
        == 0
    )
    # 25 frames a second at 10 detections a second: every 2nd frame (2.5 rounds to even), frames
    # 1, 3, ..., 19, and the last, 20
    assert sum(seen) == 11
    assert (tmp_path / "out.mp4").stat().st_size > 0
