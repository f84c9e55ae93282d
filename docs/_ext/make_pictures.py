"""The documentation's pictures, made from the installed package:

- ``demo/*.svg``: what ``kavrelin demo`` draws for its sample scenes;
- ``crop-sheet.png``: a generated photo with its plan drawn over it, and the pictures that
  ``crop_images`` cuts from it;
- ``video-edges.png``: the crop edges over time on the annotated TUD frames, as
  ``scripts/bench_video.py --picture`` draws it, where those frames are on this machine (else
  the copy kept in ``docs/``).

    python docs/_ext/make_pictures.py OUT_DIR
"""

from __future__ import annotations

import contextlib
import io
import os
import pathlib
import runpy
import shutil
import sys

DOCS = pathlib.Path(__file__).resolve().parents[1]
ROOT = DOCS.parent

# A street of people in three groups, the one on the right half outside the photo.
PHOTO_SIZE = (1600, 900)
PEOPLE = (
    (150, 330, 270, 760, "#3b6ea5"),
    (300, 360, 400, 740, "#c47f2c"),
    (760, 300, 880, 780, "#5a8f4e"),
    (900, 420, 980, 750, "#8a4f9e"),
    (1000, 310, 1120, 790, "#b04a5a"),
    (1500, 350, 1660, 800, "#4a8f8f"),
)
CROP_SIZE = (300, 300)


def demo_drawings(out: pathlib.Path) -> None:
    from kavrelin.cli import main

    with contextlib.redirect_stdout(io.StringIO()):
        status = main(["demo", "--output", str(out)])
    if status != 0:
        raise RuntimeError(f"kavrelin demo failed with status {status}")


def street_photo():
    """A plain generated photo: sky, a road, and a figure (head and body) for each person."""
    from PIL import Image, ImageDraw

    width, height = PHOTO_SIZE
    photo = Image.new("RGB", PHOTO_SIZE)
    pen = ImageDraw.Draw(photo)
    for y in range(height):
        t = y / height
        sky = (int(150 + 80 * t), int(190 + 40 * t), 235) if y < 520 else (118, 120, 116)
        pen.line([(0, y), (width, y)], fill=sky)
    pen.rectangle([0, 500, width, 520], fill=(170, 170, 160))
    for x1, y1, x2, y2, colour in PEOPLE:
        w = x2 - x1
        head = w * 0.42
        cx = (x1 + x2) / 2
        pen.ellipse([cx - head / 2, y1, cx + head / 2, y1 + head], fill=(224, 186, 150))
        pen.rounded_rectangle([x1, y1 + head * 1.05, x2, y2 - (y2 - y1) * 0.38], radius=w * 0.25,
                              fill=colour)
        leg = w * 0.28
        pen.rectangle([cx - leg - 2, y2 - (y2 - y1) * 0.4, cx - 2, y2], fill=(60, 60, 70))
        pen.rectangle([cx + 2, y2 - (y2 - y1) * 0.4, cx + leg + 2, y2], fill=(60, 60, 70))
    return photo


def crop_sheet(path: pathlib.Path) -> None:
    """The photo with its plan drawn over it, above the pictures cut from it."""
    from PIL import Image, ImageDraw

    import kavrelin

    photo = street_photo()
    boxes = [p[:4] for p in PEOPLE]
    plan = kavrelin.plan(boxes, *PHOTO_SIZE, max_crop_size=700, padding=30)
    drawn_file = io.BytesIO()
    kavrelin.draw(plan, boxes, drawn_file, image=photo, format="png")
    drawn = Image.open(drawn_file).convert("RGB")
    pictures = kavrelin.crop_images(photo, plan, size=CROP_SIZE)

    gap, caption = 16, 24
    width = max(drawn.width, len(pictures) * (CROP_SIZE[0] + gap) - gap) + 2 * gap
    scale = (width - 2 * gap) / drawn.width
    drawn = drawn.resize((width - 2 * gap, round(drawn.height * scale)), Image.LANCZOS)
    height = gap + drawn.height + gap + caption + CROP_SIZE[1] + gap
    sheet = Image.new("RGB", (width, height), "white")
    sheet.paste(drawn, (gap, gap))
    pen = ImageDraw.Draw(sheet)
    row_width = len(pictures) * (CROP_SIZE[0] + gap) - gap
    x = (width - row_width) // 2
    y = gap + drawn.height + gap
    for k, picture in enumerate(pictures):
        pen.text((x, y + 4), f"crop {k + 1}: {plan.pixel_crops[k]}", fill="black",
                 font_size=15)
        sheet.paste(picture, (x, y + caption))
        x += CROP_SIZE[0] + gap
    sheet.save(path, optimize=True)


def video_edges(path: pathlib.Path) -> None:
    data = pathlib.Path(os.environ.get("KAVRELIN_DATA") or ROOT.parent / "shared" / "data")
    frames = data / "tud-frames.jsonl"
    if not frames.exists():
        shutil.copyfile(DOCS / "video-edges.png", path)
        return
    argv = sys.argv
    sys.argv = ["bench_video.py", str(frames), "--picture", str(path)]
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            runpy.run_path(str(ROOT / "scripts" / "bench_video.py"), run_name="__main__")
    finally:
        sys.argv = argv


def make_all(out: pathlib.Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    demo_drawings(out / "demo")
    crop_sheet(out / "crop-sheet.png")
    video_edges(out / "video-edges.png")


if __name__ == "__main__":
    make_all(pathlib.Path(sys.argv[1]))
