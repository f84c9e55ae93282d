"""People found in video frames by OpenCV's built-in people detector (HOG features with a
linear SVM), for a user who has no detector of their own: an .mp4 alone then gives a reframed
.mp4. It finds upright, walking and standing people of at least about 128 px at its working
size; a modern neural detector finds more, and its boxes can be given as detections instead.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Final

# Frames are searched at this width at most: the detector's cost grows with the pixels, and
# people much smaller than the window (64 x 128 at this scale) are not found anyway.
WORKING_WIDTH: Final = 960


def people_detector() -> Callable[[Any], list[list[float]]]:
    """A function from a decoded video frame (PyAV) to its people's boxes, rows of
    ``[x1, y1, x2, y2, score]`` in the frame's pixels (the score is the SVM's margin)."""
    import numpy as np

    try:
        import cv2
    except ImportError:
        raise ImportError("detecting people needs OpenCV: pip install 'kavrelin[detect]'") from None
    hog = cv2.HOGDescriptor()
    hog.setSVMDetector(np.asarray(cv2.HOGDescriptor.getDefaultPeopleDetector(), np.float32))

    def detect(frame: Any) -> list[list[float]]:
        scale = min(1.0, WORKING_WIDTH / frame.width)
        w, h = max(1, round(frame.width * scale)), max(1, round(frame.height * scale))
        gray = frame.reformat(width=w, height=h, format="gray").to_ndarray()
        found, weights = hog.detectMultiScale(gray, winStride=(8, 8), padding=(8, 8), scale=1.05)
        sx, sy = frame.width / w, frame.height / h
        scores = np.asarray(weights, dtype=float).ravel()
        return [[float(x * sx), float(y * sy), float((x + bw) * sx), float((y + bh) * sy), float(score)]
                for (x, y, bw, bh), score in zip(found, scores)]

    return detect
