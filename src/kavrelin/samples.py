"""Built-in sample scenes: small, hand-made, and each showing one thing the planner does."""

from __future__ import annotations

from dataclasses import dataclass

Box = tuple[float, float, float, float]


@dataclass(frozen=True)
class Scene:
    name: str
    width: int
    height: int
    boxes: tuple[Box, ...]
    note: str


SAMPLES: tuple[Scene, ...] = (
    Scene(
        "two-friends",
        1920,
        1080,
        ((100, 200, 300, 600), (400, 250, 500, 550)),
        "two people side by side share one crop",
    ),
    Scene(
        "three-groups",
        1920,
        1080,
        (
            # a couple on the left
            (80, 300, 220, 700),
            (240, 320, 360, 690),
            # a family in the middle
            (800, 250, 930, 760),
            (950, 400, 1030, 700),
            (1050, 260, 1180, 770),
            # someone alone on the right, far from everyone
            (1750, 350, 1860, 720),
        ),
        "people far apart get crops of their own, close ones are framed together",
    ),
    Scene(
        "crowd-at-the-edge",
        1280,
        720,
        (
            (-30, 200, 90, 560),
            (60, 180, 180, 600),
            (150, 220, 260, 590),
            (1200, 300, 1300, 640),
            # past the right edge, where the photo shows nothing of them
            (1290, 320, 1380, 600),
        ),
        "boxes that reach outside the image keep their crops where the people are; "
        "a person the image does not show is left out",
    ),
)
