"""A picture scaled by other factors across and down: padding lands at each axis's own offset,
and a JPEG decoded at a reduced scale keeps each axis's own scale, turned with the photo."""

import numpy as np
import pytest

import kavrelin
from kavrelin.photos import crop_layout

Image = pytest.importorskip("PIL.Image")
ImageOps = pytest.importorskip("PIL.ImageOps")

from test_photos import plan_of, with_orientation  # noqa: E402


# A white photo cut with black padding: (photo size, crop, picture size, first and last row of
# the photo in the picture, first and last column). The crop is scaled by 200/101 across and 2
# down (or the other way round), so an offset scaled by the other axis's factor is a row off.
@pytest.mark.parametrize(
    "photo, crop, size, rows, columns",
    [
        ((200, 120), (40, -26, 141, 24), (200, 100), (52, 99), (0, 199)),  # 26 x 2 fill rows
        ((200, 120), (40, 93, 141, 143), (200, 100), (0, 53), (0, 199)),  # 27 x 2 photo rows
        ((120, 200), (-26, 40, 24, 141), (100, 200), (0, 199), (52, 99)),
        ((120, 200), (93, 40, 143, 141), (100, 200), (0, 199), (0, 53)),
        ((200, 120), (-30, -26, 71, 24), (200, 100), (52, 99), (59, 199)),  # 30 x 1.98 = 59.4
    ],
    ids=["top", "bottom", "left", "right", "corner"],
)
@pytest.mark.parametrize("kind", ["pillow", "file"])
def test_padding_lands_at_each_axis_own_offset(tmp_path, photo, crop, size, rows, columns, kind):
    source = Image.new("L", photo, 255)
    if kind == "file":
        source.save(tmp_path / "white.png")
        source = tmp_path / "white.png"
    plan = plan_of([crop], *photo)
    [(rect, out)] = crop_layout(plan, size=size, policy="pad")
    assert (rect, out) == (crop, size)  # already of the picture's aspect ratio: cut as it is
    [picture] = kavrelin.crop_images(source, plan, size=size, policy="pad", fill=0)
    photo_pixels = np.asarray(picture) > 127
    shown_rows = np.flatnonzero(photo_pixels.any(axis=1))
    shown_columns = np.flatnonzero(photo_pixels.any(axis=0))
    assert (shown_rows[0], shown_rows[-1]) == rows
    assert (shown_columns[0], shown_columns[-1]) == columns


def pattern(width, height):
    """Fine checks (7 x 5 pixels) over a ramp across and one down: a row or column off shows."""
    y, x = np.mgrid[0:height, 0:width]
    checks = ((x // 7 + y // 5) % 2) * 200 + 30
    return Image.fromarray(
        np.stack([checks, x * 255 // width, y * 255 // height], -1).astype(np.uint8)
    )


# A photo whose sides are no multiple of 8: decoded at 1/8 it is 256 x 129, so the scale
# across (256/2047) and down (129/1025) differ. (crops, options, the largest mean difference
# of each picture from the one cut from the whole photo)
@pytest.mark.parametrize(
    "crops, options, most",
    [
        ([(1400, 700, 2040, 1020), (0, 0, 300, 300)], {"size": (64, 32)}, 3.5),
        # The second needs every pixel: the photo is decoded whole for it, not at the first's scale.
        ([(0, 0, 1600, 1000), (1900, 900, 1960, 960)], {"max_side": 64}, 1.0),
        # 1000 x 5 to 100 x 1: a tenth across but a fifth down, which 1/4 gives and 1/8 does not.
        ([(100, 500, 1100, 505)], {"max_side": 100}, 1.3),
    ],
    ids=["bottom-right", "mixed", "thin"],
)
@pytest.mark.parametrize("orientation", [1, 6, 8])
def test_a_reduced_jpeg_keeps_each_axis_scale(tmp_path, crops, options, most, orientation):
    path = with_orientation(pattern(2047, 1025), orientation, tmp_path / "p.jpg", quality=95)
    with Image.open(path) as raw:
        reference = ImageOps.exif_transpose(raw).convert("RGB")
    plan = plan_of(crops, 2047, 1025)
    pictures = kavrelin.crop_images(path, plan, **options)
    for picture, (rect, size) in zip(pictures, crop_layout(plan, **options), strict=True):
        want = reference.resize(size, Image.Resampling.LANCZOS, box=rect)
        assert picture.size == size
        diff = np.abs(np.asarray(picture, np.int16) - np.asarray(want, np.int16))
        assert diff.mean() < most, rect


@pytest.mark.parametrize("orientation", [1, 6])
@pytest.mark.parametrize("reduce_to", [(200, 60), (60, 200), (300, 300)])
def test_open_photo_reduces_to_the_smallest_scale_that_covers_each_side(
    tmp_path, orientation, reduce_to
):
    path = with_orientation(pattern(2047, 1025), orientation, tmp_path / "p.jpg", quality=90)
    full = (2047, 1025)
    image = kavrelin.open_photo(path, reduce_to=reduce_to)
    w, h = image.size
    assert w >= reduce_to[0] and h >= reduce_to[1]  # covers the size asked for
    scale = round(full[0] / w)
    assert scale in (1, 2, 4, 8) and (w, h) == (-(-full[0] // scale), -(-full[1] // scale))
    if scale < 8:  # and half as large would not
        assert -(-w // 2) < reduce_to[0] or -(-h // 2) < reduce_to[1]
