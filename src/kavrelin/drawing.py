"""Pictures of a plan: SVG with no dependency, PNG or JPEG through Pillow."""

from __future__ import annotations

import base64
import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING
from xml.sax.saxutils import escape, quoteattr

from .planning import Plan, Rect, person_boxes

if TYPE_CHECKING:
    from PIL.Image import Image as PILImage

    from .photos import PhotoSource

# Distinct colours for crops (red is kept for the people left out).
CROP_COLOURS = (
    "#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b",
    "#e377c2", "#17becf", "#bcbd22", "#7f7f7f", "#393b79",
)
LEFT_OUT_COLOUR = "#d62728"
IMAGE_MIME = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg",
              ".gif": "image/gif", ".webp": "image/webp"}
RASTER_LIMIT = 4096  # longest side of a PNG or JPEG, in pixels


def crop_colour(k: int) -> str:
    return CROP_COLOURS[k % len(CROP_COLOURS)]


@dataclass(frozen=True)
class _Scene:
    """What a picture shows, with the view that holds the image and every drawable box."""

    plan: Plan
    people: list[Rect]
    view: Rect  # x, y, width, height
    stroke: float

    def crops_of(self, person: int) -> list[int]:
        return [k for k, members in enumerate(self.plan.members) if person in members]

    def left_out(self) -> dict[int, str]:
        return {o.index: o.reason for o in self.plan.left_out}


def _finite(r: Rect) -> bool:
    return all(math.isfinite(v) for v in r)


def _normal(r: Rect) -> Rect:
    """The rectangle with its corners ordered, so that an inverted box can be drawn."""
    x1, y1, x2, y2 = r
    return (min(x1, x2), min(y1, y2), max(x1, x2), max(y1, y2))


def _scene(plan: Plan, boxes: object) -> _Scene:
    people = [(b.x1, b.y1, b.x2, b.y2) for b in person_boxes(boxes)]
    shown = [_normal(r) for r in [*people, *plan.crops] if _finite(r)]
    x1 = min([0.0, *(r[0] for r in shown)])
    y1 = min([0.0, *(r[1] for r in shown)])
    x2 = max([float(plan.width), *(r[2] for r in shown)])
    y2 = max([float(plan.height), *(r[3] for r in shown)])
    margin = 0.02 * max(x2 - x1, y2 - y1, 1.0)
    view = (x1 - margin, y1 - margin, x2 - x1 + 2 * margin, y2 - y1 + 2 * margin)
    return _Scene(plan, people, view, max(1.0, max(view[2], view[3]) / 500))


def draw(plan: Plan, boxes: object, path: str | os.PathLike[str], *,
         image: PhotoSource | None = None) -> None:
    """Writes a picture of ``plan`` to ``path``: SVG, or PNG or JPEG (which need Pillow:
    ``pip install 'kavrelin[pictures]'``), chosen by the file's suffix.

    ``boxes`` are the person boxes the plan was made from, in any form ``plan`` takes; ``image``
    is the photo to draw over: a path, a Pillow image or a numpy array of the plan's size,
    upright by its EXIF orientation as the boxes are (a photo of another size raises
    ``PhotoError``); a PNG keeps its transparency. Each crop has its own colour and number; each person is filled
    with the colour of the first crop that frames them and labelled with the numbers of all of
    them; people framed by no crop are red, dashed and labelled with the reason.
    """
    target = Path(path)
    scene = _scene(plan, boxes)
    suffix = target.suffix.lower()
    if suffix == ".svg":
        target.write_text(_svg(scene, image), encoding="utf-8")
    elif suffix in (".png", ".jpg", ".jpeg"):
        picture = _raster(scene, image)
        (picture if suffix == ".png" else picture.convert("RGB")).save(target)
    else:
        raise ValueError(f"cannot tell the picture format from {target.name!r}: use .svg, .png or .jpg")


def _svg_rect(r: Rect, **attributes: str | float) -> str:
    x1, y1, x2, y2 = _normal(r)
    extra = " ".join(f"{k.replace('_', '-')}={quoteattr(str(v))}" for k, v in attributes.items())
    return f'<rect x="{x1:g}" y="{y1:g}" width="{x2 - x1:g}" height="{y2 - y1:g}" {extra}/>'


def _svg_label(x: float, y: float, text: str, colour: str, size: float, right: float) -> str:
    """A label at (x, y), moved left where it would run past ``right``, the view's edge."""
    width = 0.56 * size * len(text) + size * 0.5
    x = min(x, right - width)
    return (f'<rect x="{x:g}" y="{y:g}" width="{width:g}" height="{size * 1.3:g}" fill="{colour}"/>'
            f'<text x="{x + size * 0.25:g}" y="{y + size:g}" font-size="{size:g}" '
            f'font-family="sans-serif" fill="white">{escape(text)}</text>')


def _svg(scene: _Scene, image: PhotoSource | None) -> str:
    plan, s = scene.plan, scene.stroke
    vx, vy, vw, vh = scene.view
    font = 6 * s
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="{vx:g} {vy:g} {vw:g} {vh:g}" '
           f'width="{vw:g}" height="{vh:g}">',
           f"<title>{len(scene.people)} people, {len(plan.crops)} crops, "
           f"{len(plan.left_out)} left out</title>",
           f'<rect x="{vx:g}" y="{vy:g}" width="{vw:g}" height="{vh:g}" fill="#ffffff"/>']
    if image is not None:
        from .photos import embeddable

        mime, raw = embeddable(image, plan.width, plan.height)
        data = base64.b64encode(raw).decode("ascii")
        out.append(f'<image x="0" y="0" width="{plan.width}" height="{plan.height}" '
                   f'preserveAspectRatio="none" href="data:{mime};base64,{data}"/>')
    else:
        out.append(_svg_rect((0, 0, plan.width, plan.height), fill="#eeeeee"))
    out.append(_svg_rect((0, 0, plan.width, plan.height), fill="none", stroke="#444444",
                         stroke_width=s))
    left_out = scene.left_out()
    labels = []  # drawn last, so that no outline crosses them
    for i, person in enumerate(scene.people):
        if not _finite(person):
            continue
        x1, y1, _, _ = _normal(person)
        if i in left_out:
            out.append(_svg_rect(person, fill=LEFT_OUT_COLOUR, fill_opacity=0.15,
                                 stroke=LEFT_OUT_COLOUR, stroke_width=s,
                                 stroke_dasharray=f"{4 * s:g} {2 * s:g}"))
            labels.append(_svg_label(x1, y1, f"{i}: {left_out[i]}", LEFT_OUT_COLOUR, font * 0.8,
                                     vx + vw))
            continue
        crops = scene.crops_of(i)
        colour = crop_colour(crops[0])
        out.append(_svg_rect(person, fill=colour, fill_opacity=0.25, stroke=colour,
                             stroke_width=s * 0.6))
        labels.append(_svg_label(x1, y1, f"{i} in " + ",".join(str(k + 1) for k in crops),
                                 colour, font * 0.7, vx + vw))
    for k, crop in enumerate(plan.crops):
        if not _finite(crop):
            continue
        colour = crop_colour(k)
        out.append(_svg_rect(crop, fill="none", stroke=colour, stroke_width=2 * s))
        x1, y1, _, _ = _normal(crop)
        labels.append(_svg_label(x1, y1 - font * 1.3, f"crop {k + 1}", colour, font, vx + vw))
    out.extend(labels)
    out.append("</svg>\n")
    return "\n".join(out)


def _raster(scene: _Scene, image: PhotoSource | None) -> PILImage:
    try:
        from PIL import Image, ImageDraw, ImageFont
    except ImportError:
        raise ImportError(
            "drawing PNG or JPEG needs Pillow: pip install 'kavrelin[pictures]'"
        ) from None
    plan = scene.plan
    vx, vy, vw, vh = scene.view
    scale = min(1.0, RASTER_LIMIT / max(vw, vh))
    size = (max(1, round(vw * scale)), max(1, round(vh * scale)))

    def at(r: Rect) -> tuple[float, float, float, float]:
        x1, y1, x2, y2 = _normal(r)
        return ((x1 - vx) * scale, (y1 - vy) * scale, (x2 - vx) * scale, (y2 - vy) * scale)

    canvas = Image.new("RGBA", size, "white")
    image_box = at((0, 0, plan.width, plan.height))
    keep_alpha = False
    if image is not None:
        from .photos import photo_for_picture

        width = max(1, round(image_box[2] - image_box[0]))
        height = max(1, round(image_box[3] - image_box[1]))
        photo = photo_for_picture(image, plan.width, plan.height, (width, height))
        keep_alpha = photo.mode in ("RGBA", "LA")
        if keep_alpha:  # the photo's transparency shows through, and so does the margin
            canvas = Image.new("RGBA", size, (255, 255, 255, 0))
        canvas.paste(photo.convert("RGBA"), (round(image_box[0]), round(image_box[1])))
    else:
        ImageDraw.Draw(canvas).rectangle(image_box, fill="#eeeeee")
    overlay = Image.new("RGBA", size, (0, 0, 0, 0))
    pen = ImageDraw.Draw(overlay)
    line = max(1, round(scene.stroke * scale))
    font_px = max(8, round(6 * scene.stroke * scale))
    font = ImageFont.load_default(size=font_px)
    pen.rectangle(image_box, outline="#444444", width=line)
    left_out = scene.left_out()

    labels: list[tuple[float, float, str, str]] = []  # drawn last, over every outline

    def label(x: float, y: float, text: str, colour: str) -> None:
        labels.append((x, y, text, colour))

    for i, person in enumerate(scene.people):
        if not _finite(person):
            continue
        r = at(person)
        if i in left_out:
            pen.rectangle(r, fill=LEFT_OUT_COLOUR + "30", outline=LEFT_OUT_COLOUR, width=line)
            label(r[0], r[1], f"{i}: {left_out[i]}", LEFT_OUT_COLOUR)
            continue
        crops = scene.crops_of(i)
        colour = crop_colour(crops[0])
        pen.rectangle(r, fill=colour + "40", outline=colour, width=line)
        label(r[0], r[1], f"{i} in " + ",".join(str(k + 1) for k in crops), colour)
    for k, crop in enumerate(plan.crops):
        if not _finite(crop):
            continue
        r = at(crop)
        pen.rectangle(r, outline=crop_colour(k), width=2 * line)
        label(r[0], max(0.0, r[1] - font_px * 1.4), f"crop {k + 1}", crop_colour(k))
    for x, y, text, colour in labels:
        # Moved left where it would run past the picture's right edge.
        x = min(x, size[0] - pen.textlength(text, font=font) - 4)
        box = pen.textbbox((x, y), text, font=font)
        pen.rectangle((box[0] - 2, box[1] - 2, box[2] + 2, box[3] + 2), fill=colour)
        pen.text((x, y), text, fill="white", font=font)
    picture = Image.alpha_composite(canvas, overlay)
    return picture if keep_alpha else picture.convert("RGB")

