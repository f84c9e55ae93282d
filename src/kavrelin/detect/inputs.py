"""Pictures as a detection model takes them: RGB at the model's working size, scaled and
normalised as its image processor's settings say, in batches of one size.

Both runtimes (PyTorch and ONNX Runtime) are fed by this one function, so that their boxes
differ only by the runtimes' arithmetic. Every picture is scaled by Pillow's bilinear filter, a
video frame after FFmpeg converts it to RGB: the model's own image processor scales so, and
FFmpeg's bilinear scaler, though faster, moved scores near the minimum across it (2 extra boxes
in 30 frames against a run of the model's own processor; a few milliseconds a frame against
the model's second).
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Preprocessing:
    """An image processor's settings: the working size (``shortest``/``longest`` edge, or a
    fixed ``width`` x ``height``), and the rescale and normalisation of the pixel values."""

    shortest: int | None = 800
    longest: int | None = 1333
    width: int | None = None
    height: int | None = None
    rescale: float = 1 / 255
    mean: tuple[float, float, float] = (0.485, 0.456, 0.406)
    std: tuple[float, float, float] = (0.229, 0.224, 0.225)
    normalize: bool = True

    @classmethod
    def from_config(cls, config: Mapping[str, Any]) -> Preprocessing:
        """From a model's ``preprocessor_config.json``."""
        size = config.get("size") or {}
        if "shortest_edge" in size:
            dims: dict[str, Any] = {
                "shortest": int(size["shortest_edge"]),
                "longest": int(size["longest_edge"]) if size.get("longest_edge") else None,
            }
        elif "height" in size and "width" in size:
            dims = {
                "shortest": None,
                "longest": None,
                "width": int(size["width"]),
                "height": int(size["height"]),
            }
        else:
            raise ValueError(
                f"the image processor's size {size!r} is neither shortest/longest edge nor height/width"
            )
        return cls(
            **dims,
            rescale=float(config.get("rescale_factor", 1 / 255))
            if config.get("do_rescale", True)
            else 1.0,
            mean=tuple(config.get("image_mean", cls.mean)),
            std=tuple(config.get("image_std", cls.std)),
            normalize=bool(config.get("do_normalize", True)),
        )

    @classmethod
    def from_export(cls, values: Mapping[str, Any]) -> Preprocessing:
        """From what ``as_dict`` wrote."""
        return cls(
            shortest=values["shortest"],
            longest=values["longest"],
            width=values["width"],
            height=values["height"],
            rescale=float(values["rescale"]),
            mean=tuple(values["mean"]),
            std=tuple(values["std"]),
            normalize=bool(values["normalize"]),
        )

    def as_dict(self) -> dict[str, Any]:
        return {
            "shortest": self.shortest,
            "longest": self.longest,
            "width": self.width,
            "height": self.height,
            "rescale": self.rescale,
            "mean": list(self.mean),
            "std": list(self.std),
            "normalize": self.normalize,
        }

    def working_size(self, width: int, height: int) -> tuple[int, int]:
        """The size (width, height) a picture of this size is searched at."""
        if self.width is not None and self.height is not None:
            return self.width, self.height
        assert self.shortest is not None
        scale = self.shortest / min(width, height)
        if self.longest is not None:
            scale = min(scale, self.longest / max(width, height))
        return max(1, round(width * scale)), max(1, round(height * scale))


def picture_size(image: Any) -> tuple[int, int]:
    """(width, height) of a Pillow image, a PyAV frame or an (H, W, 3) array."""
    if hasattr(image, "shape"):
        return int(image.shape[1]), int(image.shape[0])
    return int(image.width), int(image.height)


def rgb_at(image: Any, size: tuple[int, int]) -> Any:
    """The picture as an (H, W, 3) uint8 RGB array of ``size`` (width, height)."""
    import numpy as np
    from PIL import Image

    if hasattr(image, "reformat"):  # a PyAV video frame
        image = Image.fromarray(image.to_ndarray(format="rgb24"))
    elif not isinstance(image, Image.Image):
        image = Image.fromarray(np.asarray(image, np.uint8))
    if image.mode != "RGB":
        image = image.convert("RGB")
    if image.size != size:
        image = image.resize(size, Image.Resampling.BILINEAR)
    return np.asarray(image)


def batch(images: Sequence[Any], prep: Preprocessing) -> Any:
    """One float32 (N, 3, H, W) array of pictures of one size."""
    import numpy as np

    width, height = picture_size(images[0])
    size = prep.working_size(width, height)
    pixels = np.stack([rgb_at(image, size) for image in images]).astype(np.float32)
    pixels *= np.float32(prep.rescale)
    if prep.normalize:
        pixels -= np.asarray(prep.mean, np.float32)
        pixels /= np.asarray(prep.std, np.float32)
    return np.ascontiguousarray(pixels.transpose(0, 3, 1, 2))
