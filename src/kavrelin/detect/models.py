"""Detection models run by PyTorch (through transformers) or by ONNX Runtime.

Both take the same input (``inputs.batch``) and give the same two outputs of the detection
transformers: class logits for each query, and its box as centre, width and height in
fractions of the picture. Those become the people of each image here, whatever the runtime.
"""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Final

from .inputs import Preprocessing, batch, picture_size
from .people import Box, people_boxes

# The models whose class scores are a softmax over the classes and a last "no object" class;
# the rest of the family score each class by a sigmoid.
SOFTMAX_MODELS: Final = frozenset({"detr", "yolos", "table-transformer"})
# The file of an exported model's settings, beside model.onnx.
EXPORT_SETTINGS: Final = "kavrelin-detector.json"
ONNX_FILE: Final = "model.onnx"


class DetectorError(ValueError):
    """A detector that cannot be loaded or run, told in one line."""


def person_class(id2label: dict[Any, str], name: str) -> int:
    """The class number of people in a model's labels."""
    for key, label in id2label.items():
        if str(label).strip().lower() == "person":
            return int(key)
    raise DetectorError(
        f"model {name} has no 'person' class (its classes: "
        f"{', '.join(list(map(str, id2label.values()))[:8])}, ...)"
    )


def default_threads() -> int:
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


class ModelDetector:
    """A detection model's people: ``detect`` takes pictures (Pillow images, PyAV frames or
    RGB arrays) and gives each its boxes ``[x1, y1, x2, y2, score]`` in its own pixels.
    ``batch_size`` pictures of one size go through the model at once."""

    kind = "model"

    def __init__(
        self,
        name: str,
        prep: Preprocessing,
        person: int,
        softmax: bool,
        min_score: float,
        batch_size: int,
    ) -> None:
        self.name = name
        self.prep = prep
        self.person = person
        self.softmax = softmax
        self.min_score = min_score
        self.batch_size = max(1, batch_size)

    def working_size(self, width: int, height: int) -> tuple[int, int]:
        """The size a picture of ``width`` x ``height`` is searched at."""
        return self.prep.working_size(width, height)

    def run(self, pixels: Any) -> tuple[Any, Any]:
        """The model's (logits, boxes) as numpy arrays for an (N, 3, H, W) batch."""
        raise NotImplementedError

    def detect(self, images: Sequence[Any]) -> list[list[Box]]:
        found: list[list[Box]] = []
        start = 0
        while start < len(images):
            size = picture_size(images[start])
            end = start + 1
            while (
                end < len(images)
                and end - start < self.batch_size
                and picture_size(images[end]) == size
            ):
                end += 1
            logits, boxes = self.run(batch(images[start:end], self.prep))
            found += [self._people(lo, bo, *size) for lo, bo in zip(logits, boxes, strict=True)]
            start = end
        return found

    def __call__(self, image: Any) -> list[Box]:
        return self.detect([image])[0]

    def _people(self, logits: Any, boxes: Any, width: int, height: int) -> list[Box]:
        import numpy as np

        logits = logits.astype(np.float64)
        if self.softmax:
            e = np.exp(logits - logits.max(-1, keepdims=True))
            probs = (e / e.sum(-1, keepdims=True))[:, :-1]
        else:
            probs = 1 / (1 + np.exp(-logits))
        labels, scores = probs.argmax(-1), probs.max(-1)
        cx, cy, w, h = boxes.astype(np.float64).T
        corners = np.stack(
            [
                (cx - w / 2) * width,
                (cy - h / 2) * height,
                (cx + w / 2) * width,
                (cy + h / 2) * height,
            ],
            -1,
        )
        return people_boxes(
            corners.tolist(),
            labels.tolist(),
            scores.tolist(),
            self.person,
            width,
            height,
            self.min_score,
        )


class TorchDetector(ModelDetector):
    """A transformers object-detection model run by PyTorch."""

    kind = "detr"

    def __init__(
        self, folder: Path, name: str, *, min_score: float, threads: int, batch_size: int
    ) -> None:
        torch, model = load_torch_model(folder, name)
        torch.set_num_threads(threads)
        self.torch, self.model = torch, model
        super().__init__(
            name,
            preprocessing_of(folder, name),
            person_class(model.config.id2label, name),
            model.config.model_type in SOFTMAX_MODELS,
            min_score,
            batch_size,
        )

    def run(self, pixels: Any) -> tuple[Any, Any]:
        with self.torch.inference_mode():
            out = self.model(pixel_values=self.torch.from_numpy(pixels))
        return out.logits.numpy(), out.pred_boxes.numpy()


class OnnxDetector(ModelDetector):
    """An exported model (``kavrelin detector export``) run by ONNX Runtime: no PyTorch."""

    kind = "onnx"

    def __init__(self, folder: Path, *, min_score: float, threads: int, batch_size: int) -> None:
        try:
            import onnxruntime as ort
        except ImportError:
            raise ImportError(
                "an exported detector runs on ONNX Runtime: pip install 'kavrelin[onnx]'"
            ) from None
        try:
            settings = json.loads((folder / EXPORT_SETTINGS).read_text())
            prep = Preprocessing.from_export(settings["preprocessing"])
            person, softmax = int(settings["person"]), bool(settings["softmax"])
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise DetectorError(
                f"{folder}: not a folder that `kavrelin detector export` wrote "
                f"({type(e).__name__}: {e})"
            ) from None
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        self.session = ort.InferenceSession(
            str(folder / ONNX_FILE), options, providers=["CPUExecutionProvider"]
        )
        super().__init__(
            str(settings.get("model", folder)), prep, person, softmax, min_score, batch_size
        )

    def run(self, pixels: Any) -> tuple[Any, Any]:
        logits, boxes = self.session.run(["logits", "pred_boxes"], {"pixel_values": pixels})
        return logits, boxes


def load_torch_model(folder: Path, name: str) -> tuple[Any, Any]:
    """PyTorch and the model of ``folder``, in evaluation mode, loaded quietly."""
    try:
        import torch
        import transformers
    except ImportError:
        raise ImportError(
            "the detection model runs on PyTorch: pip install 'kavrelin[torch]' "
            "(or export it once and use 'kavrelin[onnx]')"
        ) from None
    logging: Any = transformers.utils.logging
    verbosity = logging.get_verbosity()
    logging.set_verbosity_error()  # the load report of unused buffers says nothing to a user
    logging.disable_progress_bar()
    try:
        model = transformers.AutoModelForObjectDetection.from_pretrained(str(folder))
    except (OSError, ValueError) as e:
        raise DetectorError(
            f"model {name}: cannot be loaded as an object-detection model "
            f"({' '.join(str(e).split())[:300]})"
        ) from None
    finally:
        logging.set_verbosity(verbosity)
        logging.enable_progress_bar()
    return torch, model.eval()


def preprocessing_of(folder: Path, name: str) -> Preprocessing:
    """How the model in ``folder`` (named ``name`` in messages) wants its pictures scaled and
    normalised: its preprocessor_config.json, or DETR's settings where it has none."""
    try:
        return Preprocessing.from_config(
            json.loads((folder / "preprocessor_config.json").read_text())
        )
    except FileNotFoundError:
        return Preprocessing()  # DETR's own settings, which its family shares
    except (OSError, ValueError, TypeError) as e:
        raise DetectorError(
            f"model {name}: preprocessor_config.json cannot be read ({e})"
        ) from None
