"""The default detection model, fetched by name from the hub (or its cache) as a user's run
fetches it: its people in a photo that scikit-image ships, its ONNX export against PyTorch,
and the one line that a model out of reach gives. The downloads go through the hub's client
with the HF_HUB_* settings of the environment, which every process here inherits.
"""

import os
import subprocess
import sys

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("torch")
pytest.importorskip("transformers")
pytest.importorskip("timm")
data = pytest.importorskip("skimage.data")

from PIL import Image  # noqa: E402

from kavrelin.detect import DEFAULT_MODEL, export_onnx, load_detector  # noqa: E402

# The astronaut portrait's one person, as the model at its pinned revision boxes her.
ASTRONAUT = [17.2, 14.8, 362.5, 508.0]


@pytest.fixture(scope="module")
def detr():
    return load_detector(threads=2)


def test_the_default_model_by_name_finds_the_astronaut(detr):
    assert detr.kind == "detr" and detr.name == DEFAULT_MODEL
    found = detr(Image.fromarray(data.astronaut()))
    assert len(found) == 1, found
    assert found[0][:4] == pytest.approx(ASTRONAUT, abs=1.5)
    assert found[0][4] > 0.99
    # The cup of coffee has nobody; the cameraman, whom HOG misses, is one person.
    assert detr(Image.fromarray(data.coffee())) == []
    (cameraman,) = detr(np.stack([data.camera()] * 3, -1))
    assert cameraman[4] > 0.99 and cameraman[3] - cameraman[1] > 400


def test_the_onnx_export_finds_the_same_people_within_half_a_pixel(detr, tmp_path):
    pytest.importorskip("onnxruntime")
    pytest.importorskip("onnxscript")
    folder = export_onnx(tmp_path / "detr-onnx")
    onnx = load_detector(str(folder), threads=2, min_score=0.5)
    detr.min_score = 0.5
    try:
        pictures = [
            data.astronaut(),
            data.chelsea(),
            np.stack([data.camera()] * 3, -1),
            data.coffee(),
        ]
        for picture in pictures:
            theirs, ours = detr(picture), onnx(picture)
            assert len(theirs) == len(ours)
            for a, b in zip(theirs, ours, strict=True):
                assert max(abs(p - q) for p, q in zip(a[:4], b[:4], strict=True)) <= 0.5
                assert abs(a[4] - b[4]) < 1e-3
    finally:
        detr.min_score = 0.9


def test_a_model_out_of_reach_is_one_line_saying_what_to_do(tmp_path):
    Image.fromarray(data.astronaut()).save(tmp_path / "a.jpg")
    env = {**os.environ, "HF_HUB_OFFLINE": "1", "HF_HOME": str(tmp_path / "empty-cache")}
    env.pop("HF_HUB_CACHE", None)
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "kavrelin",
            "detect",
            str(tmp_path / "a.jpg"),
            "-o",
            str(tmp_path / "s.jsonl"),
            "--detector",
            "facebook/detr-resnet-101",
        ],
        capture_output=True,
        text=True,
        env=env,
    )
    assert run.returncode == 1
    assert run.stdout == ""
    (line,) = run.stderr.splitlines()
    assert "facebook/detr-resnet-101 is not in the hub's cache" in line
    assert "hf download facebook/detr-resnet-101" in line and "--detector FOLDER" in line
    assert not (tmp_path / "s.jsonl").exists()
