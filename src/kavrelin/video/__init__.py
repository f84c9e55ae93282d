"""A steady virtual camera over video: person tracks, shot cuts and crops that move as an
operator moves them.

Each frame's boxes are joined into person tracks (``tracks``); only confirmed tracks move the
camera (``camera``), whose crops keep the output's aspect ratio, hold still inside a dead zone
and move within bounded speed and acceleration. ``plan_video`` plans a whole sequence looking a
bounded time ahead, ``Stabilizer`` one frame at a time (``plans``).
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping
from typing import Any

from ..planning import Plan
from .camera import CameraSettings
from .plans import Stabilizer, VideoPlan, VideoSettings, plan_video

__all__ = ["CameraSettings", "Stabilizer", "VideoPlan", "VideoSettings", "plan_video"]


def plan_video_ids(frames: Iterable[Mapping[str, Any]], **options: Any) -> Iterator[tuple[Plan, tuple[int, ...]]]:
    """``plan_video``'s plans as ``(Plan, crop_ids)`` pairs, for callers of the earlier form
    (``fps`` defaults to 25 here)."""
    options.setdefault("fps", 25.0)
    for result in plan_video(frames, **options):
        yield result.plan, result.crop_ids
