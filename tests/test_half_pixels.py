"""Every size and offset that the package rounds, at the half pixel and just past it, where
rounding, truncation, a floor and a ceiling all give different pixels; and integer arrays
resized, which are rounded to the nearest value and kept in their type's range."""

import numpy as np
import pytest

import kavrelin
from kavrelin.photos import PhotoError, crop_layout, fitted_plan
from kavrelin.pixels import fit_aspect, pixel_rect, scaled_size, shown_part

Image = pytest.importorskip("PIL.Image")


def plan_of(crops, width, height):
    return kavrelin.Plan(width, height, tuple(crops), tuple(() for _ in crops), ())


# Python's round() takes a half to the even neighbour, so each row has a fraction past the half
# on the axis it is about (17.5 rounds to 18, truncates to 17).
@pytest.mark.parametrize(
    "rect, max_side, want",
    [
        ((0, 0, 100, 35), 50, (50, 18)),  # 17.5: up to the even 18, not truncated to 17
        ((0, 0, 35, 100), 50, (18, 50)),  # the same on the width
        ((0, 0, 100, 33), 50, (50, 16)),  # 16.5: to the even 16, not up to 17
        ((0, 0, 300, 137), 100, (100, 46)),  # 45.67
        ((0, 0, 137, 300), 100, (46, 100)),
        ((0, 0, 1000, 1), 10, (10, 1)),  # 0.01 of a pixel is still one pixel
        ((0, 0, 100, 35), 1, (1, 1)),  # the least max_side
        ((5, 5, 45, 25), 40, (40, 20)),  # the longer side already fits: as it is
        ((0, 0, 60, 40), 40, (40, 27)),  # 26.67 rounded, by the longer side, not the shorter
    ],
    ids=[
        "height-half",
        "width-half",
        "height-half-to-even",
        "height-two-thirds",
        "width-two-thirds",
        "at-least-one",
        "max-side-one",
        "fits",
        "longer-side",
    ],
)
def test_scaled_sizes_round_to_nearest(rect, max_side, want):
    assert scaled_size(rect, max_side) == want
    plan = plan_of([rect], 2000, 2000)
    assert crop_layout(plan, max_side=max_side) == [(rect, want)]


@pytest.mark.parametrize(
    "options",
    [{"size": (0, 5)}, {"size": (5, 0)}, {"max_side": 0}],
    ids=["no-width", "no-height", "no-side"],
)
def test_picture_sizes_are_at_least_one_pixel(options):
    with pytest.raises(ValueError, match="positive"):
        crop_layout(plan_of([(0, 0, 10, 10)], 20, 20), **options)


# Growth to an aspect ratio: the new side rounds to nearest, and the start moves back by the
# floor of half the growth (the odd pixel goes to the far side), then into the image.
@pytest.mark.parametrize(
    "rect, aspect, image, policy, want",
    [
        ((10, 10, 20, 20), 1.56, (100, 100), "shift", (7, 10, 23, 20)),  # 15.6 -> 16, back by 3
        (
            (10, 10, 20, 20),
            1.34,
            (100, 100),
            "shift",
            (9, 10, 22, 20),
        ),  # 13.4 -> 13, back by 1 of 3
        ((10, 10, 20, 20), 1 / 1.56, (100, 100), "shift", (10, 7, 20, 23)),  # 10 / 0.641 = 15.6
        ((10, 10, 20, 20), 1 / 1.34, (100, 100), "shift", (10, 9, 20, 22)),
        ((10, 10, 20, 12), 6.25, (100, 100), "shift", (9, 10, 21, 12)),  # 12.5 -> even 12
        ((10, 10, 20, 12), 6.75, (100, 100), "shift", (8, 10, 22, 12)),  # 13.5 -> even 14
        ((10, 10, 35, 20), 2, (100, 100), "shift", (10, 9, 35, 21)),  # 25 / 2 = 12.5 -> 12
        ((10, 10, 37, 20), 2, (100, 100), "shift", (10, 8, 37, 22)),  # 27 / 2 = 13.5 -> 14
        # 105 / (6 / 7) is 122.5 and rounds to 122; 105 * (7 / 6) is a hair above and would not.
        ((10, 10, 115, 110), 6 / 7, (200, 200), "shift", (10, 0, 115, 122)),
        ((0, 0, 10, 10), 1.3, (100, 100), "shift", (0, 0, 13, 10)),  # moved into the image
        ((-5, 0, 5, 10), 1.3, (13, 100), "shift", (0, 0, 13, 10)),  # as wide as the image
        ((90, 0, 100, 10), 1.3, (100, 100), "shift", (87, 0, 100, 10)),  # at the far edge
        ((0, 0, 20, 10), 2.5, (20, 100), "shift", (-2, 0, 23, 10)),  # wider than the image: centred
        ((5, 0, 20, 10), 2.5, (20, 100), "shift", (-2, 0, 23, 10)),  # centred on the image
        ((0, 0, 10, 20), 1 / 2.5, (100, 20), "shift", (0, -2, 10, 23)),
        ((3, 3, 13, 13), 1.3, (100, 100), "pad", (2, 3, 15, 13)),  # pad: stays around the rect
    ],
    ids=[
        "width-up",
        "width-down",
        "height-up",
        "height-down",
        "width-half-down",
        "width-half-up",
        "height-half-down",
        "height-half-up",
        "height-by-division",
        "low-edge",
        "image-wide-from-outside",
        "high-edge",
        "too-wide-inside",
        "too-wide-ending-at-edge",
        "too-tall",
        "pad",
    ],
)
def test_fit_aspect_rounds_sides_and_offsets(rect, aspect, image, policy, want):
    got = fit_aspect(rect, aspect, *image, policy)
    assert got == want
    if 0 <= rect[0] and 0 <= rect[1] and rect[2] <= image[0] and rect[3] <= image[1]:
        assert got[0] <= rect[0] and got[1] <= rect[1] and rect[2] <= got[2] and rect[3] <= got[3]


@pytest.mark.parametrize(
    "crop, want",
    [
        ((10.5, 20.5, 30.5, 40.5), (10, 20, 31, 41)),  # halves go outward on every edge
        ((10.01, 20.99, 30.01, 40.99), (10, 20, 31, 41)),
        ((10.99, 20.01, 30.99, 40.01), (10, 20, 31, 41)),
        ((10, 20, 30, 40), (10, 20, 30, 40)),  # whole pixels stay
        ((40.5, 0, 40.5, 10), (40, 0, 41, 10)),  # zero extent at a half: one pixel
        ((79.5, 59.5, 100.5, 80.5), (78, 58, 100, 80)),  # 22 x 22 moved back inside 100 x 80
    ],
    ids=["halves", "just-past-whole", "just-short-of-whole", "whole", "zero-extent", "shifted"],
)
def test_pixel_rect_rounds_outward_at_half_pixels(crop, want):
    assert pixel_rect(crop, 100, 80) == want


@pytest.mark.parametrize(
    "box, want",
    [
        ((10.5, 20.5, 30.5, 40.5), (10, 20, 31, 41)),
        ((-0.5, -0.5, 99.5, 79.5), (0, 0, 100, 80)),
        ((99.5, 79.5, 120, 90), (99, 79, 100, 80)),  # clipped to the image, then rounded
        ((100, 10, 120, 20), (100, 10, 100, 20)),  # touching the right edge
        ((10, 80, 20, 90), (10, 80, 20, 80)),  # touching the bottom edge: not the width
    ],
    ids=["halves", "half-outside", "past-the-corner", "touching-right", "touching-bottom"],
)
def test_shown_part_rounds_outward_at_half_pixels(box, want):
    assert shown_part(box, 100, 80) == want


@pytest.mark.parametrize(
    "photo_size, ok",
    [
        ((101, 100), True),
        ((100, 101), True),
        ((102, 100), False),
        ((99, 100), True),
        ((98, 100), False),
    ],
    ids=[
        "wider-by-half",
        "taller-by-half",
        "wider-by-more",
        "narrower-by-half",
        "narrower-by-more",
    ],
)
def test_scaled_boxes_allow_each_side_half_a_pixel(photo_size, ok):
    # A 100 x 100 scene: a photo of 101 x 100 is as far off as resizing's rounding can make it.
    plan = plan_of([(10, 20, 50, 60)], 100, 100)
    if not ok:
        with pytest.raises(PhotoError, match="aspect ratios differ"):
            fitted_plan(plan, *photo_size, scale_boxes=True)
        return
    w, h = photo_size
    got = fitted_plan(plan, w, h, scale_boxes=True)
    assert got.crops == ((10 * w / 100, 20 * h / 100, 50 * w / 100, 60 * h / 100),)


# A white photo cut by a crop partly outside it, each picture half the crop's size: where the
# photo begins in the picture is rounded to nearest from a half pixel on each of the four sides.
@pytest.mark.parametrize(
    "crop, photo_columns, photo_rows",
    [
        ((-3, 0, 7, 10), range(2, 5), range(0, 5)),  # left: 1.5 px of fill rounds to 2
        ((0, -3, 10, 7), range(0, 5), range(2, 5)),  # top
        ((3, 0, 13, 10), range(0, 4), range(0, 5)),  # right: the photo ends at 3.5 -> 4
        ((0, 3, 10, 13), range(0, 5), range(0, 4)),  # bottom
        ((-3, -3, 13, 13), range(2, 6), range(2, 6)),  # all four; 16 x 16 to 8 x 8
    ],
    ids=["left", "top", "right", "bottom", "around"],
)
def test_padding_offsets_round_to_nearest(crop, photo_columns, photo_rows):
    photo = Image.new("L", (10, 10), 255)
    w, h = (crop[2] - crop[0]) // 2, (crop[3] - crop[1]) // 2
    [picture] = kavrelin.crop_images(
        photo, plan_of([crop], 10, 10), size=(w, h), policy="pad", fill=0
    )
    a = np.asarray(picture)
    want = np.zeros((h, w), dtype=bool)
    want[photo_rows.start : photo_rows.stop, photo_columns.start : photo_columns.stop] = True
    assert np.array_equal(a > 0, want), a


# The part of an array inside the photo lands at its own row and column offsets: a crop further
# outside on one axis than on the other.
@pytest.mark.parametrize(
    "crop",
    [(-2, -5, 8, 5), (-5, -2, 5, 8), (3, -4, 12, 9)],
    ids=["more-above", "more-left", "right-and-above"],
)
def test_array_padding_keeps_rows_and_columns_apart(crop):
    array = np.arange(100, dtype=np.int32).reshape(10, 10) + 1
    [picture] = kavrelin.crop_images(array, plan_of([crop], 10, 10), policy="pad", fill=0)
    x1, y1, x2, y2 = crop
    want = np.zeros((y2 - y1, x2 - x1), dtype=np.int32)
    for r in range(y1, y2):
        for c in range(x1, x2):
            if 0 <= r < 10 and 0 <= c < 10:
                want[r - y1, c - x1] = array[r, c]
    assert np.array_equal(picture, want)


def float_resize(plane, size):
    return np.asarray(
        Image.fromarray(plane.astype(np.float32), mode="F").resize(size, Image.Resampling.LANCZOS)
    )


@pytest.mark.parametrize(
    "dtype",
    [np.uint16, np.int16, np.int32, np.uint8],
    ids=["uint16", "int16", "int32", "uint8-2-channels"],
)
def test_integer_arrays_resize_to_the_nearest_value(dtype):
    # A ramp of small steps: most resized values have fractions, half of them past the half.
    rng = np.random.default_rng(3)
    plane = np.arange(20 * 30).reshape(20, 30) % 7 * 3 + rng.integers(0, 3, (20, 30))
    plane = plane.astype(dtype)
    array = np.stack([plane, plane[::-1]], axis=2)
    plan = plan_of([(0, 0, 30, 20)], 30, 20)
    # The picture's aspect ratio is the crop's, so the crop is resized as it is.
    [picture] = kavrelin.crop_images(array, plan, size=(21, 14))
    assert picture.dtype == dtype and picture.shape == (14, 21, 2)
    for c in range(2):
        exact = float_resize(array[:, :, c], (21, 14))
        assert np.any(np.abs(exact - np.floor(exact) - 0.5) > 0.1)
        assert np.array_equal(picture[:, :, c], np.rint(exact).astype(dtype))


@pytest.mark.parametrize(
    "dtype",
    [np.uint16, np.int16, np.uint8, np.int32, np.uint32, np.int64],
    ids=["uint16", "int16", "uint8-2-channels", "int32", "uint32", "int64"],
)
def test_resized_integer_arrays_stay_in_range(dtype):
    # A hard step from the type's least to its greatest value: Lanczos rings past both, and the
    # ringing is clipped, never wrapped round to the other end.
    info = np.iinfo(dtype)
    plane = np.full((12, 40), info.min, dtype=dtype)
    plane[:, 20:] = info.max
    array = np.stack([plane, plane], axis=2)
    [picture] = kavrelin.crop_images(array, plan_of([(0, 0, 40, 12)], 40, 12), size=(30, 9))
    span = int(info.max) - int(info.min)
    dark, bright = picture[:, :13].astype(np.int64), picture[:, -13:].astype(np.int64)
    assert dark.max() - int(info.min) < span // 10 and int(info.max) - bright.min() < span // 10
    if np.dtype(dtype).itemsize <= 4:  # a float64 holds these bounds exactly
        assert picture.max() == info.max and picture.min() == info.min


def test_sixteen_bit_arrays_keep_their_high_byte():
    # 0x00ff is still 0 and 0x0100 already 1: the low byte is dropped, never rounded.
    array = np.array([[0x0000, 0x00FF, 0x0100, 0x7FFF, 0x8000, 0xFFFF]], dtype=np.uint16)
    picture = kavrelin.open_photo(array)
    assert picture.mode == "L"
    assert np.asarray(picture).tolist() == [[0, 0, 1, 127, 128, 255]]
