"""People found by OpenCV's built-in people detector (HOG features with a linear SVM): a small
install with nothing to download. It finds upright, walking and standing people of at least
about 128 px at its working size, and misses people who are not whole upright figures (a
portrait, a seated person); the neural detectors of ``models`` find far more.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Final

# Frames are searched at this width at most: the detector's cost grows with the pixels, and
# people much smaller than the window (64 x 128 at this scale) are not found anyway.
WORKING_WIDTH: Final = 960


def people_detector() -> Callable[[Any], list[list[float]]]:
    """A function from a picture (a decoded PyAV video frame, a Pillow image or an RGB array)
    to its people's boxes, rows of ``[x1, y1, x2, y2, score]`` in its pixels (the score is the
    SVM's margin, not a probability)."""
    import numpy as np

    try:
        import cv2
    except ImportError:
        raise ImportError("detecting people needs OpenCV: pip install 'kavrelin[detect]'") from None
    hog = cv2.HOGDescriptor()
    hog.setSVMDetector(np.asarray(cv2.HOGDescriptor.getDefaultPeopleDetector(), np.float32))

    def detect(frame: Any) -> list[list[float]]:
        if hasattr(frame, "shape"):  # an array has no width of its own
            frame = _Array(frame)
        scale = min(1.0, WORKING_WIDTH / frame.width)
        w, h = max(1, round(frame.width * scale)), max(1, round(frame.height * scale))
        gray = _gray(frame, w, h)
        found, weights = hog.detectMultiScale(gray, winStride=(8, 8), padding=(8, 8), scale=1.05)
        sx, sy = frame.width / w, frame.height / h
        scores = np.asarray(weights, dtype=float).ravel()
        return [
            [float(x * sx), float(y * sy), float((x + bw) * sx), float((y + bh) * sy), float(score)]
            for (x, y, bw, bh), score in zip(found, scores, strict=True)
        ]

    return detect


class _Array:
    def __init__(self, array: Any) -> None:
        self.array, self.height, self.width = array, int(array.shape[0]), int(array.shape[1])


def _gray(picture: Any, width: int, height: int) -> Any:
    """The picture in grey levels at ``width`` x ``height``, as a uint8 array."""
    import numpy as np

    if hasattr(picture, "reformat"):  # a PyAV frame: FFmpeg scales and converts in one pass
        return picture.reformat(width=width, height=height, format="gray").to_ndarray()
    import cv2

    if isinstance(picture, _Array):
        rgb = np.asarray(picture.array, np.uint8)
    else:
        rgb = np.asarray(picture.convert("RGB"))
    gray = cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY) if rgb.ndim == 3 else rgb
    if (gray.shape[1], gray.shape[0]) != (width, height):
        gray = cv2.resize(gray, (width, height), interpolation=cv2.INTER_AREA)
    return gray
