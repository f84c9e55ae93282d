"""The crop window of a single person box, end to end through cluster_and_crop.

With one box there is nothing to merge, so the call returns exactly that box's window; these rows
pin every rule of the window, including the ones that only non-finite or negative values reach.
"""

import math

import pytest
from conftest import crops_bits

NAN = math.nan

DEFAULTS = dict(max_crop_size=1280, padding=30, img_w=1920, img_h=1080, fix=True, ratio=1.0)

# (name, box, changes to DEFAULTS, window)
ROWS = [
    ("widened-pushed-right", (100, 200, 300, 600), {}, (0, 170, 460, 630)),
    ("square-unchanged", (100, 100, 200, 200), {}, (70, 70, 230, 230)),
    ("moved-left-bottom-exact", (1800, 900, 1900, 1050), {}, (1710, 870, 1920, 1080)),
    ("point-square", (500, 500, 500, 500), {}, (470, 470, 530, 530)),
    ("point-no-padding", (500, 500, 500, 500), {"padding": 0}, (500, 500, 500, 500)),
    ("zero-height", (100, 100, 200, 100), {"padding": 0}, (100, 50, 200, 150)),
    ("left-of-image", (-20, 50, 80, 150), {}, (-20, 20, 140, 180)),
    ("right-of-image", (2000, 100, 2100, 200), {}, (1760, 70, 1920, 230)),
    ("fix-disabled", (100, 200, 300, 600), {"fix": False}, (70, 170, 330, 630)),
    (
        "fix-disabled-no-padding",
        (100, 200, 300, 600),
        {"fix": False, "padding": 0},
        (100, 200, 300, 600),
    ),
    ("ratio-2", (100, 200, 300, 600), {"ratio": 2.0}, (0, 170, 920, 630)),
    ("ratio-half", (100, 200, 300, 600), {"ratio": 0.5}, (70, 140, 330, 660)),
    ("ratio-0", (100, 200, 300, 600), {"ratio": 0.0}, (70, 0, 330, 1080)),
    ("ratio-0-point", (500, 500, 500, 500), {"ratio": 0.0, "padding": 0}, (500, 0, 500, 1080)),
    ("ratio-negative", (100, 200, 300, 600), {"ratio": -1.0}, (70, 200, 330, 600)),
    ("wider-than-max", (100, 100, 600, 300), {"max_crop_size": 300}, (100, 50, 600, 350)),
    ("wider-than-max-tall", (0, 0, 1300, 100), {}, (0, 0, 1300, 1080)),
    ("wider-than-image", (50, 100, 500, 200), {"img_w": 400, "img_h": 400}, (-50, 0, 400, 400)),
    (
        "padding-beyond-image",
        (100, 100, 200, 200),
        {"padding": 1000, "img_w": 640, "img_h": 480},
        (0, 0, 640, 480),
    ),
    ("max-0", (100, 100, 200, 150), {"max_crop_size": 0}, (100, 100, 200, 150)),
    ("padding-negative", (100, 100, 200, 150), {"padding": -10}, (100, 85, 200, 165)),
    ("image-width-0", (100, 100, 200, 150), {"img_w": 0}, (-100, 45, 0, 205)),
    ("nan-x1", (NAN, 100, 200, 200), {}, (0, 70, 160, 230)),
]


@pytest.mark.parametrize("box, changes, window", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_single_box_window(bk, box, changes, window):
    s = DEFAULTS | changes
    cfg = bk.Config()
    cfg.enable_aspect_ratio_fix = s["fix"]
    cfg.target_aspect_ratio = s["ratio"]
    engine = bk.KavrelinEngine(s["max_crop_size"], s["padding"])
    crops = engine.cluster_and_crop([bk.BBox(*box)], s["img_w"], s["img_h"], cfg)
    assert crops_bits(crops) == crops_bits([bk.BBox(*window)])
