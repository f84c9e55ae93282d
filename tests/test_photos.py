"""Photos as they are: orientation, pixel formats, sizes, cutting, saving (kavrelin.photos)."""

import io

import numpy as np
import pytest

import kavrelin
from kavrelin.photos import PhotoError, crop_layout, photo_inside, save_crops, save_image

Image = pytest.importorskip("PIL.Image")
from PIL import ImageCms, ImageDraw, ImageOps  # noqa: E402

T = Image.Transpose
# The transposition that makes a raw image upright, and its inverse, by EXIF orientation.
UPRIGHT = {
    2: T.FLIP_LEFT_RIGHT,
    3: T.ROTATE_180,
    4: T.FLIP_TOP_BOTTOM,
    5: T.TRANSPOSE,
    6: T.ROTATE_270,
    7: T.TRANSVERSE,
    8: T.ROTATE_90,
}
INVERSE = {**UPRIGHT, 6: T.ROTATE_90, 8: T.ROTATE_270}


def gradient(width=60, height=40):
    """Every pixel tells where it is: red is 4 x, green 6 y."""
    x = np.arange(width, dtype=np.uint16)[None, :] * 4
    y = np.arange(height, dtype=np.uint16)[:, None] * 6
    rgb = np.stack(
        [
            np.broadcast_to(x, (height, width)),
            np.broadcast_to(y, (height, width)),
            np.full((height, width), 128),
        ],
        axis=2,
    )
    return Image.fromarray((rgb % 256).astype(np.uint8))


def plan_of(crops, width, height):
    return kavrelin.Plan(width, height, tuple(crops), tuple(() for _ in crops), ())


def with_orientation(upright, orientation, path, **save):
    raw = upright.transpose(INVERSE[orientation]) if orientation in INVERSE else upright
    exif = Image.Exif()
    exif[0x0112] = orientation
    raw.save(path, exif=exif.tobytes(), **save)
    return path


CROPS = [(5.5, 3, 30, 20.5), (0, 0, 60, 40), (40, 25, 60, 40), (-10, -5, 20, 15)]


@pytest.mark.parametrize("orientation", range(1, 9))
def test_exif_orientation_is_applied_before_cutting(tmp_path, orientation):
    upright = gradient()
    path = with_orientation(upright, orientation, tmp_path / "photo.png")
    with Image.open(path) as check:  # the photo is made right: Pillow's own view of it
        assert ImageOps.exif_transpose(check).tobytes() == upright.tobytes()
    plan = plan_of(CROPS, 60, 40)
    expected = np.asarray(upright)
    for policy in ("shift", "pad"):
        pictures = kavrelin.crop_images(path, plan, policy=policy)
        assert len(pictures) == len(CROPS)
        for picture, (x1, y1, x2, y2) in zip(pictures, plan.pixel_crops_by(policy), strict=True):
            got = np.asarray(picture)
            want = np.zeros((y2 - y1, x2 - x1, 3), np.uint8)
            inside = expected[max(y1, 0) : y2, max(x1, 0) : x2]
            want[max(y1, 0) - y1 :, max(x1, 0) - x1 :][: inside.shape[0], : inside.shape[1]] = (
                inside
            )
            assert picture.mode == "RGB" and np.array_equal(got, want), (policy, (x1, y1, x2, y2))
            assert 0x0112 not in picture.getexif()  # a viewer must not turn it again


@pytest.mark.parametrize("mode", ["RGB", "CMYK"])
def test_an_exif_rotated_jpeg_decoded_at_a_reduced_scale(tmp_path, mode):
    # Edges off the reduced scale's grid: a CMYK photo is cut from the pixels around its
    # rectangle (converted first), which must reach past both of its edges.
    upright = gradient(64, 40).resize((1280, 800), Image.Resampling.BILINEAR).convert(mode)
    path = with_orientation(upright, 6, tmp_path / "photo.jpg", quality=95)
    plan = plan_of([(101, 103, 701, 703), (641, 1, 1279, 799)], 1280, 800)
    layout = crop_layout(plan, size=(120, 120))
    with Image.open(path) as raw:
        reference = ImageOps.exif_transpose(raw).convert("RGB")
    for picture, (rect, size) in zip(
        kavrelin.crop_images(path, plan, size=(120, 120)), layout, strict=True
    ):
        assert picture.size == size == (120, 120)
        want = reference.resize(size, Image.Resampling.LANCZOS, box=rect)
        diff = np.abs(np.asarray(picture, np.int16) - np.asarray(want, np.int16))
        assert diff.mean() < 3, rect


def spy_on_draft(monkeypatch):
    from PIL import JpegImagePlugin

    scales = []
    real = JpegImagePlugin.JpegImageFile.draft

    def draft(self, mode, size):
        full = self.size
        result = real(self, mode, size)
        scales.append(full[0] // self.size[0])
        return result

    monkeypatch.setattr(JpegImagePlugin.JpegImageFile, "draft", draft)
    return scales


@pytest.mark.parametrize(
    "size, max_side, scale",
    [((64, 64), None, 8), ((300, 300), None, 2), (None, None, None), (None, 256, 2)],
)
def test_a_large_jpeg_is_decoded_only_as_large_as_the_pictures_need(
    tmp_path, monkeypatch, size, max_side, scale
):
    path = tmp_path / "big.jpg"
    gradient().resize((2400, 1600)).save(path, quality=90)
    scales = spy_on_draft(monkeypatch)
    plan = plan_of([(0, 0, 600, 600), (1000, 400, 1600, 1000)], 2400, 1600)
    pictures = kavrelin.crop_images(path, plan, size=size, max_side=max_side)
    assert (scales[0] if scales else None) == scale
    with Image.open(path) as full:
        for picture, (rect, out) in zip(
            pictures, crop_layout(plan, size=size, max_side=max_side), strict=True
        ):
            want = full.resize(out, Image.Resampling.LANCZOS, box=rect)
            diff = np.abs(np.asarray(picture, np.int16) - np.asarray(want, np.int16))
            assert picture.size == out and diff.mean() < 2.5


def sixteen_bit(tmp_path):
    values = (np.arange(40)[:, None] * 1500 + np.arange(60)[None, :] * 40).astype(np.uint16)
    path = tmp_path / "deep.png"
    Image.fromarray(values).save(path)
    return path, values


def test_sixteen_bit_photo_keeps_its_tones(tmp_path):
    path, values = sixteen_bit(tmp_path)
    with Image.open(path) as check:
        assert check.mode == "I;16"
    [picture] = kavrelin.crop_images(path, plan_of([(10, 5, 50, 35)], 60, 40))
    assert picture.mode == "L"
    assert np.array_equal(np.asarray(picture), (values[5:35, 10:50] >> 8).astype(np.uint8))


def test_palette_cmyk_gray_and_alpha_come_out_right(tmp_path):
    base = gradient()
    cases = {}
    palette = base.quantize(16)
    palette.info["transparency"] = 0
    palette.save(tmp_path / "p.png")
    cases["p.png"] = ("RGBA", np.asarray(palette.convert("RGBA")))
    base.convert("P", palette=Image.Palette.ADAPTIVE).save(tmp_path / "p.gif")
    with Image.open(tmp_path / "p.gif") as g:
        cases["p.gif"] = ("RGB", np.asarray(g.convert("RGB")))
    Image.new("CMYK", (60, 40), (255, 0, 0, 0)).save(tmp_path / "c.jpg", quality=100)
    cases["c.jpg"] = ("RGB", np.broadcast_to(np.array([0, 255, 255], np.uint8), (40, 60, 3)))
    base.convert("L").save(tmp_path / "l.png")
    cases["l.png"] = ("L", np.asarray(base.convert("L")))
    rgba = base.copy()
    rgba.putalpha(Image.linear_gradient("L").resize((60, 40)))
    rgba.save(tmp_path / "a.png")
    cases["a.png"] = ("RGBA", np.asarray(rgba))
    rgba.convert("LA").save(tmp_path / "la.png")
    cases["la.png"] = ("LA", np.asarray(rgba.convert("LA")))
    plan = plan_of([(0, 0, 60, 40)], 60, 40)
    for name, (mode, want) in cases.items():
        [picture] = kavrelin.crop_images(tmp_path / name, plan)
        tolerance = 3 if name.endswith(".jpg") else 0
        diff = np.abs(np.asarray(picture, np.int16) - want.astype(np.int16))
        assert picture.mode == mode and diff.max() <= tolerance, name


@pytest.mark.parametrize("suffix", [".png", ".webp"])
def test_alpha_is_kept_in_png_and_webp_output(tmp_path, suffix):
    photo = gradient()
    photo.putalpha(Image.linear_gradient("L").resize((60, 40)))
    [picture] = kavrelin.crop_images(photo, plan_of([(0, 0, 60, 40)], 60, 40))
    target = tmp_path / f"out{suffix}"
    assert save_image(picture, target, quality=100)
    with Image.open(target) as back:
        assert back.mode == "RGBA"
        alpha = np.asarray(back.getchannel("A"), np.int16)
    assert np.abs(alpha - np.asarray(photo.getchannel("A"), np.int16)).max() <= 2


def test_icc_profile_kept_and_quality_applied(tmp_path):
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    noisy = Image.fromarray(np.random.default_rng(3).integers(0, 255, (200, 300, 3), np.uint8))
    noisy.save(tmp_path / "photo.jpg", icc_profile=icc, quality=95)
    [picture] = kavrelin.crop_images(tmp_path / "photo.jpg", plan_of([(0, 0, 300, 200)], 300, 200))
    sizes = {}
    for quality in (20, 95):
        for suffix in (".jpg", ".webp", ".png"):
            target = tmp_path / f"q{quality}{suffix}"
            save_image(picture, target, quality=quality)
            with Image.open(target) as back:
                assert back.info.get("icc_profile") == icc, target.name
            sizes[quality, suffix] = target.stat().st_size
    assert sizes[20, ".jpg"] < sizes[95, ".jpg"] and sizes[20, ".webp"] < sizes[95, ".webp"]
    assert sizes[20, ".png"] == sizes[95, ".png"]  # lossless: quality does not apply


def test_a_photo_of_another_size_is_refused_or_scaled(tmp_path):
    big = gradient(64, 40).resize((1280, 800), Image.Resampling.BILINEAR)
    big.save(tmp_path / "big.png")
    plan = kavrelin.plan([(100, 100, 200, 300)], 640, 400)
    with pytest.raises(PhotoError, match="the photo is 1280 x 800, its scene 640 x 400"):
        kavrelin.crop_images(tmp_path / "big.png", plan)
    [scaled] = kavrelin.crop_images(tmp_path / "big.png", plan, scale_boxes=True)
    x1, y1, x2, y2 = plan.pixel_crops[0]
    assert scaled.size == (2 * (x2 - x1), 2 * (y2 - y1))
    assert np.array_equal(np.asarray(scaled), np.asarray(big)[2 * y1 : 2 * y2, 2 * x1 : 2 * x2])
    # Rounded to whole pixels when the copy was made: still the same aspect ratio.
    big.resize((1281, 801)).save(tmp_path / "near.png")
    assert kavrelin.crop_images(tmp_path / "near.png", plan, scale_boxes=True)[0].size[0] > 0
    with pytest.raises(PhotoError, match="aspect ratios differ"):
        kavrelin.crop_images(big.resize((1280, 700)), plan, scale_boxes=True)


def person_photo():
    """A gradient with a red person standing in it, and the plan of that person."""
    photo = gradient(80, 50).resize((1600, 1000), Image.Resampling.BILINEAR)
    person = (1000, 150, 1200, 900)
    ImageDraw.Draw(photo).rectangle(
        (person[0], person[1], person[2] - 1, person[3] - 1), fill=(255, 0, 0)
    )
    return photo, person, kavrelin.plan([person], 1600, 1000, padding=20)


def red_extent(picture):
    a = np.asarray(picture.convert("RGB"), np.int16)
    red = (a[:, :, 0] > 200) & (a[:, :, 1] < 60) & (a[:, :, 2] < 60)
    ys, xs = np.nonzero(red)
    return xs.min(), ys.min(), xs.max(), ys.max()


@pytest.mark.parametrize("size", [(512, 512), (400, 100), (90, 160), (1600, 200)])
def test_exact_sizes_keep_the_person_whole(size):
    photo, person, plan = person_photo()
    [picture] = kavrelin.crop_images(photo, plan, size=size)
    assert picture.size == size
    [(rect, _)] = crop_layout(plan, size=size)
    fx, fy = size[0] / (rect[2] - rect[0]), size[1] / (rect[3] - rect[1])
    x1, y1, x2, y2 = red_extent(picture)
    # The whole person is there, none of it cut off by the picture's edges.
    assert abs(x1 - (person[0] - rect[0]) * fx) <= 2 and abs(x2 - (person[2] - rect[0]) * fx) <= 3
    assert abs(y1 - (person[1] - rect[1]) * fy) <= 2 and abs(y2 - (person[3] - rect[1]) * fy) <= 3
    assert 0 <= rect[0] and rect[2] <= 1600 or rect[2] - rect[0] > 1600  # inside where it fits


def test_padding_only_where_the_photo_is_too_small():
    photo, _, plan = person_photo()
    [wide] = kavrelin.crop_images(photo, plan, size=(1600, 200))  # wider than the photo allows
    a = np.asarray(wide)
    assert a[:, :3].max() == 0 and a[:, -3:].max() == 0 and a[:, 10:-10].min(axis=2).max() > 0
    [fits] = kavrelin.crop_images(photo, plan, size=(512, 512))
    assert np.asarray(fits).sum(axis=2).min() > 0  # nothing padded: all of it is photo


def test_max_side_only_scales_down():
    photo, _, plan = person_photo()
    [small] = kavrelin.crop_images(photo, plan, max_side=100)
    [same] = kavrelin.crop_images(photo, plan, max_side=5000)
    x1, y1, x2, y2 = plan.pixel_crops[0]
    assert same.size == (x2 - x1, y2 - y1) and max(small.size) == 100
    with pytest.raises(ValueError, match="not both"):
        kavrelin.crop_images(photo, plan, size=(10, 10), max_side=10)


@pytest.mark.parametrize(
    "array",
    [
        np.asarray(gradient()),
        np.asarray(gradient().convert("L")),
        np.asarray(gradient().convert("RGBA")),
        (np.arange(2400).reshape(40, 60) * 27).astype(np.uint16),
        np.random.default_rng(1).random((40, 60, 2)).astype(np.float32),
    ],
    ids=["rgb", "gray", "rgba", "uint16", "float-2-channels"],
)
def test_arrays_give_arrays(array):
    plan = plan_of([(5, 3, 30, 20), (-10, -5, 20, 15)], 60, 40)
    exact = kavrelin.crop_images(array, plan, policy="pad", fill=7)
    assert np.array_equal(exact[0], array[3:20, 5:30])
    assert exact[1].dtype == array.dtype and np.all(exact[1][:5] == 7)
    assert np.array_equal(exact[1][5:, 10:], array[:15, :20])
    [resized, _] = kavrelin.crop_images(array, plan, size=(50, 34))
    assert resized.shape[:2] == (34, 50) and resized.dtype == array.dtype
    assert resized.shape[2:] == array.shape[2:]
    as_float = array[3:20, 5:30].astype(np.float64)
    # An even 2x upscale of a smooth photo keeps its mean.
    assert abs(resized.astype(np.float64).mean() - as_float.mean()) < 0.03 * (as_float.max() + 1)


@pytest.mark.parametrize(
    "write, message",
    [
        (lambda p: p.write_bytes(b"not an image at all"), "not an image"),
        (lambda p: p.write_bytes(_jpeg_bytes()[:3000]), "cannot be decoded"),
        (lambda p: Image.new("RGB", (350, 300)).save(p, format="PNG"), "refused"),  # past it
        (lambda p: Image.new("RGB", (500, 500)).save(p, format="PNG"), "refused"),  # twice past
    ],
    ids=["not-an-image", "truncated", "bomb", "big-bomb"],
)
# A bomb is refused even where warnings are ignored, as they are outside the tests.
@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")
def test_broken_photos_are_photo_errors(tmp_path, monkeypatch, write, message):
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 100_000)
    path = tmp_path / "photo.jpg"
    write(path)
    with pytest.raises(PhotoError, match=message):
        kavrelin.crop_images(path, plan_of([(0, 0, 10, 10)], 300, 200))


def _jpeg_bytes():
    buffer = io.BytesIO()
    Image.fromarray(np.random.default_rng(5).integers(0, 255, (200, 300, 3), np.uint8)).save(
        buffer, format="JPEG"
    )
    return buffer.getvalue()


def test_save_image_never_leaves_a_partial_file_and_keeps_existing_ones(tmp_path, monkeypatch):
    picture = gradient()
    target = tmp_path / "out.png"
    target.write_bytes(b"keep me")
    assert not save_image(picture, target)
    assert target.read_bytes() == b"keep me"
    assert save_image(picture, target, overwrite=True)
    with Image.open(target) as back:
        assert back.tobytes() == picture.tobytes()

    def fail_midway(self, fp, format=None, **params):
        fp.write(b"\x89PNG half")
        raise OSError("disk full")

    monkeypatch.setattr(Image.Image, "save", fail_midway)
    with pytest.raises(OSError, match="disk full"):
        save_image(picture, tmp_path / "new.png")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.png"]


def test_save_crops_resumes(tmp_path, monkeypatch):
    photo, _, plan = person_photo()
    photo.save(tmp_path / "photo.png")
    two = kavrelin.plan(
        [(50, 100, 150, 300), (1400, 150, 1500, 900)], 1600, 1000, max_crop_size=800
    )
    out = tmp_path / "out"
    first = save_crops(tmp_path / "photo.png", two, out, size=(64, 64))
    assert (first.written, first.kept, first.failed) == (2, 0, 0)
    pictures = sorted(p for p in out.iterdir() if p.suffix == ".png")
    assert [p.name for p in pictures] == ["photo.png.line1-1.png", "photo.png.line1-2.png"]
    for picture in pictures:
        with Image.open(picture) as shown:
            assert shown.size == (64, 64)
    cut = pictures[1].read_bytes()
    pictures[1].unlink()
    again = save_crops(tmp_path / "photo.png", two, out, size=(64, 64))
    assert (again.written, again.kept) == (1, 1) and pictures[1].read_bytes() == cut
    assert not [p for p in out.iterdir() if p.name.startswith(".")]
    # With every picture there as recorded, the photo is not even decoded.
    monkeypatch.setattr(kavrelin.photos.cutting, "decode", lambda *a: pytest.fail("decoded again"))
    last = save_crops(tmp_path / "photo.png", two, out, size=(64, 64))
    assert (last.written, last.kept) == (0, 2)
    with pytest.raises(PhotoError, match="No such file"):
        save_crops(tmp_path / "missing.png", two, tmp_path / "other")


def test_photos_are_found_only_inside_their_folder(tmp_path):
    root = tmp_path / "photos"
    (root / "a").mkdir(parents=True)
    (root / "a" / "x.jpg").write_bytes(b"")
    (tmp_path / "secret.jpg").write_bytes(b"")
    (root / "a" / "out.jpg").symlink_to(tmp_path / "secret.jpg")
    (root / "a" / "in.jpg").symlink_to(root / "a" / "x.jpg")
    assert photo_inside(root, "a/x.jpg") == (root / "a" / "x.jpg").resolve()
    assert photo_inside(root, "a/../a/x.jpg") == (root / "a" / "x.jpg").resolve()
    assert photo_inside(root, "a/in.jpg") == (root / "a" / "x.jpg").resolve()
    for name, message in [
        (str(root / "a" / "x.jpg"), "not a path relative"),
        ("../secret.jpg", "outside"),
        ("a/../../secret.jpg", "outside"),
        ("a/out.jpg", "outside"),
        ("", "relative path"),
        (7, "relative path"),
        (".", "outside"),
        ("a/\0.jpg", "not a path relative"),
    ]:
        with pytest.raises(PhotoError, match=message):
            photo_inside(root, name)


def test_a_non_finite_crop_gives_the_image_on_that_side():
    rows = [(0, 0, float("inf"), 10), (100, 100, 200, 200)]
    plan = kavrelin.plan(rows, 640, 480)
    infinite = [k for k, c in enumerate(plan.crops) if not all(np.isfinite(c))]
    assert infinite  # the engine gives an infinite box a crop with non-finite edges
    array = np.asarray(gradient(640, 480))
    pictures = kavrelin.crop_images(array, plan)
    for k in infinite:
        x1, y1, x2, y2 = plan.pixel_crops[k]
        assert (x1, x2) == (0, 640) and np.array_equal(pictures[k], array[y1:y2])
