"""A steady virtual camera over video: person tracks, shot cuts and crops that move as an
operator moves them.

Each frame's boxes are joined into person tracks (``tracks``); only confirmed tracks move the
camera (``camera``), whose crops keep the output's aspect ratio, hold still inside a dead zone
and move within bounded speed and acceleration. ``plan_video`` plans a whole sequence looking a
bounded time ahead, ``Stabilizer`` one frame at a time (``plans``).
"""

from __future__ import annotations

from .camera import CameraSettings
from .plans import Stabilizer, VideoPlan, VideoSettings, plan_video

__all__ = ["CameraSettings", "Stabilizer", "VideoPlan", "VideoSettings", "plan_video"]
