"""What reading, cutting and writing video files raise and warn of."""

from __future__ import annotations

from .detections import PlacedError


class ReframeWarning(UserWarning):
    """Something the user should know of a reframe that still wrote its videos."""


class VideoFileError(PlacedError):
    """A video that cannot be read or written, told in one line; ``place`` names the file."""


__all__ = ["ReframeWarning", "VideoFileError"]
