"""``kavrelin detector export``: a detection model written once as ONNX, with the settings that
running it needs, into a folder that ONNX Runtime then runs on machines without PyTorch."""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import warnings
from pathlib import Path
from typing import Any

from .hub import DEFAULT_MODEL, model_folder
from .models import (
    EXPORT_SETTINGS,
    ONNX_FILE,
    SOFTMAX_MODELS,
    DetectorError,
    load_torch_model,
    person_class,
    preprocessing_of,
)

# ONNX operator set: one that ONNX Runtime of the last years runs.
OPSET = 18
# The size of the example picture traced; height and width stay free in the export.
EXAMPLE_SIZE = (800, 1066)


def export_onnx(
    output: str | os.PathLike[str], model: str = DEFAULT_MODEL, *, revision: str | None = None
) -> Path:
    """Exports ``model`` (a hub name or a folder) to ``output``: ``model.onnx``, taking any
    number of pictures of any one size, and its settings. Needs PyTorch, transformers and
    onnxscript on this machine only. The folder appears whole or not at all; an existing
    export there is replaced, any other folder of files refused."""
    target = Path(output)
    if (
        target.exists()
        and not (target / EXPORT_SETTINGS).is_file()
        and (not target.is_dir() or any(target.iterdir()))
    ):
        raise DetectorError(f"{target}: exists and is no detector export: give a new folder")
    folder = model_folder(model, revision)
    torch, detector = load_torch_model(folder, model)
    try:
        import onnxscript  # noqa: F401  the exporter's own dependency, named here to say so
    except ImportError:
        raise ImportError(
            "exporting needs onnxscript beside PyTorch: pip install 'kavrelin[torch]'"
        ) from None
    config = detector.config
    settings = {
        "model": model,
        "revision": _revision(folder),
        "model_type": config.model_type,
        "person": person_class(config.id2label, model),
        "softmax": config.model_type in SOFTMAX_MODELS,
        "preprocessing": preprocessing_of(folder, model).as_dict(),
    }
    target.parent.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(dir=target.parent, prefix=f".{target.name}."))
    try:
        _export(torch, detector, work / ONNX_FILE)
        (work / EXPORT_SETTINGS).write_text(json.dumps(settings, indent=2) + "\n")
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(work, 0o777 & ~mask)
        if target.exists():
            shutil.rmtree(target)
        os.replace(work, target)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    return target


def _export(torch: Any, detector: Any, path: Path) -> None:
    class Boxes(torch.nn.Module):  # type: ignore[misc]  # the two outputs that running it reads, by name
        def __init__(self, inner: Any) -> None:
            super().__init__()
            self.inner = inner

        def forward(self, pixel_values: Any) -> tuple[Any, Any]:
            out = self.inner(pixel_values=pixel_values)
            return out.logits, out.pred_boxes

    dim = torch.export.Dim
    example = torch.zeros(1, 3, *EXAMPLE_SIZE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the tracer's notes on Python control flow
        torch.onnx.export(
            Boxes(detector).eval(),
            (example,),
            str(path),
            dynamo=True,
            opset_version=OPSET,
            input_names=["pixel_values"],
            output_names=["logits", "pred_boxes"],
            dynamic_shapes={
                "pixel_values": {
                    0: dim("batch", max=256),
                    2: dim("height", min=32, max=8192),
                    3: dim("width", min=32, max=8192),
                }
            },
            external_data=False,
            verbose=False,
        )


def _revision(folder: Path) -> str | None:
    """The hub commit of a cached model's folder (the snapshot's name), None for a user's folder."""
    return folder.name if folder.parent.name == "snapshots" else None
