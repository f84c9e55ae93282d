"""Crop planning around people: the Python side of the ``_kavrelin_backend`` engine."""

from _kavrelin_backend import BBox, Config, KavrelinEngine

__all__ = ["BBox", "Config", "KavrelinEngine"]
