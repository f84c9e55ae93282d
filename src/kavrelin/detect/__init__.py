"""People found in pictures by a detector, for a user who brings photos or a video alone.

Three kinds, each a ``Detector``: ``detect(images)`` takes pictures (Pillow images, decoded
PyAV video frames or RGB arrays) and gives each its people as boxes ``[x1, y1, x2, y2, score]``
in its own pixels, the form ``kavrelin.plan`` and the scene files take.

- ``detr`` (the default): an object-detection model of the transformers library, run by PyTorch:
  by hub name (default ``facebook/detr-resnet-50`` at a pinned commit) or from a folder.
- ``onnx``: such a model exported once (``export_onnx``, ``kavrelin detector export``), run by
  ONNX Runtime from its folder, with no PyTorch.
- ``hog``: OpenCV's HOG people detector: a small install and nothing to download, but it finds
  whole upright figures only.

The model kinds keep the person class alone, boxes scored at least ``min_score``, each clipped
to the picture, and of two boxes overlapping by more than ``MERGE_IOU`` the stronger. Models
come from the hub's own cache (``HF_HOME``) or a folder the user names; none is in the package.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any, Final, Protocol

from .hub import DEFAULT_MODEL, DEFAULT_REVISION, model_folder
from .models import EXPORT_SETTINGS, DetectorError, default_threads
from .people import MERGE_IOU, Box, clipped

DEFAULT_MIN_SCORE: Final = 0.9
# Pictures a model runs on at once: on a CPU a batch of frames is no faster than one at a time
# (scripts/bench_detect.py) and holds more memory, so one unless asked for.
DEFAULT_BATCH: Final = 1
KINDS: Final = ("detr", "onnx", "hog")


class Detector(Protocol):
    """What every kind of detector does."""

    kind: str
    name: str
    batch_size: int

    def detect(self, images: Sequence[Any]) -> list[list[Box]]: ...

    def working_size(self, width: int, height: int) -> tuple[int, int]: ...

    def __call__(self, image: Any) -> list[Box]: ...


class HogDetector:
    """OpenCV's people detector as a ``Detector``: its boxes clipped to the picture, and those
    scored below ``min_score`` (an SVM margin, not a probability) left out where one is given."""

    kind = "hog"
    name = "hog"
    batch_size = 1

    def __init__(self, min_score: float | None = None) -> None:
        from .hog import people_detector

        self.min_score = min_score
        self._detect = people_detector()

    def detect(self, images: Sequence[Any]) -> list[list[Box]]:
        return [self(image) for image in images]

    def working_size(self, width: int, height: int) -> tuple[int, int]:
        from .hog import WORKING_WIDTH

        scale = min(1.0, WORKING_WIDTH / width)
        return max(1, round(width * scale)), max(1, round(height * scale))

    def __call__(self, image: Any) -> list[Box]:
        from .inputs import picture_size

        width, height = picture_size(image)
        found = (
            clipped(b, width, height)
            for b in self._detect(image)
            if self.min_score is None or b[4] >= self.min_score
        )
        return [[round(v, 2) for v in b[:4]] + [round(b[4], 4)] for b in found if b is not None]


def load_detector(
    detector: str | None = None,
    *,
    min_score: float | None = None,
    threads: int | None = None,
    batch_size: int = DEFAULT_BATCH,
    revision: str | None = None,
) -> Detector:
    """The detector named ``detector``: ``"hog"``; a folder that ``export_onnx`` wrote (run by
    ONNX Runtime); a folder holding a transformers model; or a hub name (default
    ``DEFAULT_MODEL``), fetched into the hub's cache once. ``min_score`` defaults to
    ``DEFAULT_MIN_SCORE`` for the models and to none for HOG; ``threads`` to the CPUs this
    process may use. Raises ``DetectorError`` (a ``ValueError``) in one line for a model that
    cannot be had, and ``ImportError`` naming the extra to install for a missing runtime."""
    name = DEFAULT_MODEL if detector is None else detector
    if name == "hog":
        return HogDetector(min_score)
    if threads is None:
        threads = default_threads()
    if threads < 1:
        raise ValueError(f"threads must be 1 or more, not {threads}")
    score = DEFAULT_MIN_SCORE if min_score is None else min_score
    path = Path(name).expanduser()
    if path.is_dir() and (path / EXPORT_SETTINGS).is_file():
        from .models import OnnxDetector

        return OnnxDetector(path, min_score=score, threads=threads, batch_size=batch_size)
    from .models import TorchDetector

    return TorchDetector(
        model_folder(name, revision), name, min_score=score, threads=threads, batch_size=batch_size
    )


def export_onnx(output: Any, model: str = DEFAULT_MODEL, *, revision: str | None = None) -> Path:
    """Exports a model (hub name or folder) as ONNX into the folder ``output``; see
    ``kavrelin.detect.export``. Needs PyTorch here; the export then runs without it."""
    from .export import export_onnx as export

    return export(output, model, revision=revision)


__all__ = [
    "DEFAULT_MIN_SCORE",
    "DEFAULT_MODEL",
    "DEFAULT_REVISION",
    "KINDS",
    "MERGE_IOU",
    "Detector",
    "DetectorError",
    "HogDetector",
    "export_onnx",
    "load_detector",
]
