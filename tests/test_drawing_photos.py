"""kavrelin.draw over a photo: the photo as the boxes see it, in any form, at any depth."""

import base64
import io
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import kavrelin

Image = pytest.importorskip("PIL.Image")

ROWS = [(100, 60, 160, 200)]
WIDTH, HEIGHT = 400, 300


def quadrants():
    """A photo whose four quarters are red, green, blue and white, so a turn or a flip shows."""
    a = np.zeros((HEIGHT, WIDTH, 3), np.uint8)
    a[:150, :200] = (255, 0, 0)
    a[:150, 200:] = (0, 255, 0)
    a[150:, :200] = (0, 0, 255)
    a[150:, 200:] = (255, 255, 255)
    return a


# Points of the upright photo, far from every drawn outline, and the colour each must show.
PROBES = [((20, 280), (0, 0, 255)), ((380, 20), (0, 255, 0)), ((380, 280), (255, 255, 255))]


def photo_pixel(picture, x, y):
    """The picture's pixel at photo point (x, y): the picture is the view with its margin."""
    return picture.getpixel((round(x + margin(picture)), round(y + margin(picture))))


def margin(picture):
    # The view adds 2 % of the larger side on each side of the image (see drawing._scene).
    return (picture.size[0] - WIDTH) / 2


def draw_png(tmp_path, image, name="plan.png"):
    plan = kavrelin.plan(ROWS, WIDTH, HEIGHT)
    kavrelin.draw(plan, ROWS, tmp_path / name, image=image)
    return Image.open(tmp_path / name)


def exif_rotated(path):
    """The quadrants photo stored turned, with EXIF orientation 6 saying how to turn it back."""
    raw = Image.fromarray(quadrants()).transpose(Image.Transpose.ROTATE_90)
    exif = Image.Exif()
    exif[0x0112] = 6
    raw.save(path, exif=exif.tobytes())
    return path


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp: Image.fromarray(quadrants()),
        lambda tmp: quadrants(),
        lambda tmp: exif_rotated(tmp / "turned.png"),
        lambda tmp: Image.open(exif_rotated(tmp / "turned.png")),
    ],
    ids=["pillow", "array", "exif-file", "exif-pillow"],
)
def test_the_photo_in_any_form_is_drawn_upright(tmp_path, make):
    with draw_png(tmp_path, make(tmp_path)) as picture:
        for (x, y), colour in PROBES:
            assert photo_pixel(picture, x, y)[:3] == colour, (x, y)


def test_a_sixteen_bit_photo_is_not_white(tmp_path):
    values = np.full((HEIGHT, WIDTH), 20000, np.uint16)
    values[150:] = 60000
    Image.fromarray(values).save(tmp_path / "deep.png")
    with draw_png(tmp_path, tmp_path / "deep.png") as picture:
        assert photo_pixel(picture, 20, 20)[:3] == (78, 78, 78)  # 20000 / 256
        assert photo_pixel(picture, 20, 280)[:3] == (234, 234, 234)


def test_alpha_is_kept_in_png_and_flattened_in_jpeg(tmp_path):
    photo = Image.fromarray(quadrants()).convert("RGBA")
    photo.putalpha(Image.new("L", (WIDTH, HEIGHT), 0).resize((WIDTH, HEIGHT)))
    photo.paste((0, 0, 255, 255), (0, 150, 200, 300))  # only the blue quarter is opaque
    with draw_png(tmp_path, photo) as picture:
        assert picture.mode == "RGBA"
        assert photo_pixel(picture, 20, 280) == (0, 0, 255, 255)
        assert photo_pixel(picture, 380, 280)[3] == 0
    with draw_png(tmp_path, photo, "plan.jpg") as picture:
        assert picture.mode == "RGB"


@pytest.mark.parametrize("name", ["plan.png", "plan.svg"])
def test_a_photo_of_another_size_is_refused(tmp_path, name):
    Image.fromarray(quadrants()).resize((800, 600)).save(tmp_path / "big.png")
    plan = kavrelin.plan(ROWS, WIDTH, HEIGHT)
    with pytest.raises(kavrelin.PhotoError, match="800 x 600, its scene 400 x 300"):
        kavrelin.draw(plan, ROWS, tmp_path / name, image=tmp_path / "big.png")


def test_svg_embeds_an_exif_rotated_photo_upright(tmp_path):
    plan = kavrelin.plan(ROWS, WIDTH, HEIGHT)
    kavrelin.draw(plan, ROWS, tmp_path / "plan.svg", image=exif_rotated(tmp_path / "t.png"))
    [image] = ET.parse(tmp_path / "plan.svg").getroot().iter("{http://www.w3.org/2000/svg}image")
    mime, data = image.get("href").split(",", 1)
    with Image.open(io.BytesIO(base64.b64decode(data))) as embedded:
        assert mime == "data:image/png;base64" and embedded.size == (WIDTH, HEIGHT)
        assert np.array_equal(np.asarray(embedded.convert("RGB")), quadrants())


def test_a_large_jpeg_is_decoded_at_a_reduced_scale(tmp_path, monkeypatch):
    from PIL import JpegImagePlugin

    width, height = 8000, 6000
    Image.new("RGB", (width, height), (30, 60, 90)).save(tmp_path / "huge.jpg")
    decoded = []
    real_load = JpegImagePlugin.JpegImageFile.load

    def load(self):
        decoded.append(self.size)
        return real_load(self)

    monkeypatch.setattr(JpegImagePlugin.JpegImageFile, "load", load)
    boxes = [(1000, 1000, 2000, 3000)]
    kavrelin.draw(
        kavrelin.plan(boxes, width, height),
        boxes,
        tmp_path / "plan.png",
        image=tmp_path / "huge.jpg",
    )
    assert decoded and max(decoded)[0] <= width // 2
    with Image.open(tmp_path / "plan.png") as picture:
        assert max(picture.size) <= 4096
        shown = photo_pixel_scaled(picture, width, 7000, 5500)[:3]
        assert max(abs(a - b) for a, b in zip(shown, (30, 60, 90), strict=True)) <= 2


def photo_pixel_scaled(picture, width, x, y):
    scale = picture.size[0] / (width * 1.04)
    return picture.getpixel((round((x + 0.02 * width) * scale), round((y + 0.02 * width) * scale)))
