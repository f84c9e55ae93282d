"""OpenCV's people detector, now in ``kavrelin.detect.hog``; kept here for the code that
imports it from the video layer."""

from ..detect.hog import WORKING_WIDTH, people_detector

__all__ = ["WORKING_WIDTH", "people_detector"]
