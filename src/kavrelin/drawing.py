"""Pictures of a plan: SVG with no dependency, PNG or JPEG through Pillow."""

from __future__ import annotations

import base64
import math
import os
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import IO, TYPE_CHECKING

from .boxes import BoxFormat, read_boxes
from .labels import CROP, LEFT_OUT, PERSON, Label, LabelRequest, place
from .planning import Plan, Rect
from .words import plural

if TYPE_CHECKING:
    from PIL.Image import Image as PILImage
    from PIL.ImageDraw import ImageDraw
    from PIL.ImageFont import FreeTypeFont, ImageFont

    from .photos import PhotoSource

LEFT_OUT_COLOUR = "#d62728"
RASTER_LIMIT = 4096  # longest side of a PNG or JPEG, in pixels
RASTER_LEAST = 512  # a smaller view is drawn larger, so that its labels fit in it
LABEL_CHOICES = ("all", "crops", "none")


def crop_colour(k: int) -> str:
    """The colour of crop ``k``: each as far from the eight before it, from the rest and from
    the red of the people left out as the palette allows, for any number of crops."""
    while len(_PALETTE) <= k:
        _PALETTE.append(_next_colour())
    return _PALETTE[k]


# Colours are picked in Oklab, where distance follows how different two colours look. The
# candidates are a grid of it: three lightnesses dark enough for white text, hues at least as
# colourful as 0.10 and none within 45 degrees of red's. Only + and * touch them, so the picks
# are the same on every platform.
_RED_OKLAB = (0.5670, 0.1864, 0.0946)  # LEFT_OUT_COLOUR
_WINDOW = 8  # a colour keeps clear of this many before it
_CLEAR = 0.12  # by at least this Oklab distance where it can
_TAN_45 = 1.0


def _oklab_to_linear(L: float, a: float, b: float) -> tuple[float, float, float]:
    l_ = L + 0.3963377774 * a + 0.2158037573 * b
    m_ = L - 0.1055613458 * a - 0.0638541728 * b
    s_ = L - 0.0894841775 * a - 1.2914855480 * b
    l, m, s = l_ * l_ * l_, m_ * m_ * m_, s_ * s_ * s_
    return (
        4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
        -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
        -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s,
    )


def _candidates() -> list[tuple[float, float, float]]:
    out = []
    for L in (0.40, 0.50, 0.60):
        for i in range(-10, 11):
            for j in range(-10, 11):
                a, b = i * 0.02, j * 0.02
                along = a * _RED_OKLAB[1] + b * _RED_OKLAB[2]
                across = a * _RED_OKLAB[2] - b * _RED_OKLAB[1]
                if a * a + b * b < 0.10 * 0.10 or (along > 0 and abs(across) < _TAN_45 * along):
                    continue
                if all(0.0 <= v <= 1.0 for v in _oklab_to_linear(L, a, b)):
                    out.append((L, a, b))
    return out


def _distance2(p: tuple[float, float, float], q: tuple[float, float, float]) -> float:
    return (p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2 + (p[2] - q[2]) ** 2


_CANDIDATES = _candidates()
_PALETTE: list[str] = []
_PICKED: list[tuple[float, float, float]] = []
# For each candidate, the distance (squared) to the nearest colour picked so far, or to red.
_NEAREST = [_distance2(c, _RED_OKLAB) for c in _CANDIDATES]


def _next_colour() -> str:
    """Picks the candidate clear of the last ``_WINDOW`` colours by ``_CLEAR`` that lies
    farthest from every colour picked so far (the first such in grid order on ties)."""
    recent = [_RED_OKLAB, *_PICKED[-_WINDOW:]]

    def clearance(i: int) -> float:
        return min(_distance2(_CANDIDATES[i], q) for q in recent)

    # Farthest first: the first one clear of the window is the pick, found after a few tries.
    order = sorted(range(len(_CANDIDATES)), key=lambda i: (-_NEAREST[i], i))
    best = next((i for i in order if clearance(i) >= _CLEAR * _CLEAR), None)
    if best is None:  # none is clear: the one that comes nearest to it
        best = max(order, key=lambda i: (clearance(i), _NEAREST[i], -i))
    colour = _CANDIDATES[best]
    _PICKED.append(colour)
    for i, c in enumerate(_CANDIDATES):
        _NEAREST[i] = min(_NEAREST[i], _distance2(c, colour))
    return "#" + "".join(f"{round(_encode(v) * 255):02x}" for v in _oklab_to_linear(*colour))


def _encode(v: float) -> float:
    """sRGB's transfer function, for a linear value in [0, 1]."""
    v = min(1.0, max(0.0, v))
    return 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055


@dataclass(frozen=True)
class _Scene:
    """What a picture shows, with the view that holds the image and every drawable box."""

    plan: Plan
    people: list[Rect]
    view: Rect  # x, y, width, height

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


def _scene(plan: Plan, boxes: object, box_format: str = "xyxy", normalized: bool = False) -> _Scene:
    people = [
        (r[0], r[1], r[2], r[3])
        for r in read_boxes(
            boxes, plan.width, plan.height, box_format=box_format, normalized=normalized
        ).rects()
    ]
    count = 1 + max(
        (i for m in (*plan.members, [o.index for o in plan.left_out], plan.dropped) for i in m),
        default=-1,
    )
    if len(people) != count:
        raise ValueError(
            f"the plan is of {count} person boxes, and {len(people)} were given "
            f"to draw: give the boxes it was planned from"
        )
    dropped = set(plan.dropped)
    # Boxes that the filters took out are not drawn: the plan says nothing about them.
    people = [(math.nan,) * 4 if i in dropped else p for i, p in enumerate(people)]
    shown = [_normal(r) for r in [*people, *plan.crops] if _finite(r)]
    x1 = min([0.0, *(r[0] for r in shown)])
    y1 = min([0.0, *(r[1] for r in shown)])
    x2 = max([float(plan.width), *(r[2] for r in shown)])
    y2 = max([float(plan.height), *(r[3] for r in shown)])
    margin = 0.02 * max(x2 - x1, y2 - y1, 1.0)
    view = (x1 - margin, y1 - margin, x2 - x1 + 2 * margin, y2 - y1 + 2 * margin)
    return _Scene(plan, people, view)


def draw(
    plan: Plan,
    boxes: object,
    path: str | os.PathLike[str] | IO[bytes],
    *,
    image: PhotoSource | None = None,
    labels: str = "all",
    format: str | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
) -> None:
    """Writes a picture of ``plan`` to ``path``: SVG, or PNG or JPEG (which need Pillow:
    ``pip install 'kavrelin[pictures]'``), chosen by the file's suffix or by ``format``
    ("svg", "png" or "jpeg"), which a binary file object needs.

    ``boxes`` are the person boxes the plan was made from, in any form ``plan`` takes and with
    the same ``box_format`` and ``normalized`` (a ValueError where their number is not the
    plan's; boxes that filters dropped are not drawn); ``image`` is the photo to draw over: a
    path, a Pillow image or a numpy array of the plan's size, upright by its EXIF orientation
    as the boxes are (a photo of another size raises ``PhotoError``); a PNG keeps its
    transparency. Each crop has its own colour and number; each person is filled
    with the colour of the first crop that frames them and labelled with the numbers of all of
    them; people framed by no crop are red, dashed and labelled with the reason. ``labels`` is
    "all", "crops" (no person labels) or "none". No two labels overlap: a person's label is left
    out where it does not fit.
    """
    _check_labels(labels)
    scene = _scene(plan, boxes, box_format, normalized)
    target: Path | IO[bytes]
    if isinstance(path, (str, os.PathLike)):
        target = Path(path)
        suffix = "." + format.lower() if format else target.suffix.lower()
        if suffix not in (".svg", ".png", ".jpg", ".jpeg"):
            raise ValueError(
                f"cannot tell the picture format from {Path(path).name!r}: use .svg, .png or .jpg"
            )
    elif format is None or format.lower() not in ("svg", "png", "jpg", "jpeg"):
        raise ValueError(f"a file object needs format='svg', 'png' or 'jpeg', not {format!r}")
    else:
        target, suffix = path, "." + format.lower()
    if suffix == ".svg":
        text = _svg(scene, image, labels)
        if isinstance(target, Path):
            target.write_text(text, encoding="utf-8")
        else:
            target.write(text.encode("utf-8"))
    else:
        picture = _raster(scene, image, labels)
        (picture if suffix == ".png" else picture.convert("RGB")).save(
            target, format="PNG" if suffix == ".png" else "JPEG"
        )


def labels_of(
    plan: Plan, boxes: object, *, raster: bool = False, labels: str = "all"
) -> list[Label]:
    """The labels that ``draw`` puts in the picture of ``plan``, in the order it draws them, with
    their boxes in the picture's units: the SVG's view, or with ``raster`` the pixels of a PNG."""
    _check_labels(labels)
    scene = _scene(plan, boxes)
    if raster:
        return _raster_layout(scene, labels)[0]
    return _svg_layout(scene, labels)


def _check_labels(labels: str) -> None:
    if labels not in LABEL_CHOICES:
        raise ValueError(f"labels is one of {', '.join(map(repr, LABEL_CHOICES))}, not {labels!r}")


@dataclass(frozen=True)
class _Sizes:
    """Pens and type of a picture, in its own units, chosen by its size in pixels."""

    scale: float  # pixels per unit of the view
    line: float  # a person's outline; a crop's is twice as wide
    crop_font: float
    person_font: float


def _sizes(view: Rect) -> _Sizes:
    longest = max(view[2], view[3])
    scale = min(RASTER_LIMIT / longest, max(1.0, RASTER_LEAST / longest))
    # Pens and type grow with the picture, as a share of its longest side in pixels, so that a
    # picture looks the same at any size; below a few pixels they would not read.
    px = longest * scale / 500
    return _Sizes(
        scale, max(1.0, px) / scale, max(14.0, 6 * px) / scale, max(12.0, 4.2 * px) / scale
    )


def _label_requests(
    scene: _Scene,
    labels: str,
    at: Callable[[Rect], Rect],
    measure: Callable[[str, str], tuple[float, float]],
) -> list[LabelRequest]:
    """What to label and in which order: crops first, then the reasons people are left out,
    then the people in crops. ``measure(text, kind)`` gives a label's width and height."""
    if labels == "none":
        return []

    def request(
        text: str, colour: str, kind: str, r: Rect, person: int | None = None
    ) -> LabelRequest:
        return LabelRequest(text, colour, kind, at(r), *measure(text, kind), person=person)

    out = [
        request(f"crop {k + 1}", crop_colour(k), CROP, crop)
        for k, crop in enumerate(scene.plan.crops)
        if _finite(crop)
    ]
    if labels == "crops":
        return out
    left_out = scene.left_out()
    shown = [(i, p) for i, p in enumerate(scene.people) if _finite(p)]
    out += [
        request(f"{i}: {left_out[i]}", LEFT_OUT_COLOUR, LEFT_OUT, p, i)
        for i, p in shown
        if i in left_out
    ]
    for i, p in shown:
        crops = scene.crops_of(i)
        if i not in left_out and crops:
            out.append(
                request(
                    f"{i} in " + ",".join(str(k + 1) for k in crops),
                    crop_colour(crops[0]),
                    PERSON,
                    p,
                    i,
                )
            )
    return out


# The three characters that XML text cannot hold as they are; an attribute value, always in
# double quotes here, cannot hold a double quote either. (xml.sax.saxutils does the same, but
# importing it loads urllib and http.client, a third of the command line's start-up.)
def _xml_text(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _xml_attribute(value: str) -> str:
    return '"' + _xml_text(value).replace('"', "&quot;") + '"'


def _svg_rect(r: Rect, **attributes: str | float) -> str:
    x1, y1, x2, y2 = _normal(r)
    extra = " ".join(
        f"{k.replace('_', '-')}={_xml_attribute(str(v))}" for k, v in attributes.items()
    )
    return f'<rect x="{x1:g}" y="{y1:g}" width="{x2 - x1:g}" height="{y2 - y1:g}" {extra}/>'


# SVG has no font metrics: a label is made wide enough for this many ems a character (common
# sans-serif faces average 0.45 to 0.5 on labels such as "12 in 3,4"), and its text is
# stretched or squeezed to that width (textLength), so that it never spills over.
_SVG_EM_PER_CHARACTER = 0.55


def _svg_layout(scene: _Scene, labels: str) -> list[Label]:
    sizes = _sizes(scene.view)
    vx, vy, vw, vh = scene.view

    def measure(text: str, kind: str) -> tuple[float, float]:
        size = sizes.crop_font if kind == CROP else sizes.person_font
        return (_SVG_EM_PER_CHARACTER * size * len(text) + 0.5 * size, 1.3 * size)

    people = [_normal(p) for p in scene.people if _finite(p)]
    return place(
        _label_requests(scene, labels, _normal, measure),
        (vx, vy, vx + vw, vy + vh),
        people,
        gap=0.15 * sizes.person_font,
    )


def _svg_label(label: Label) -> str:
    x1, y1, x2, y2 = label.box
    size = (y2 - y1) / 1.3
    return (
        f'<rect class="{label.kind}-label" x="{x1:g}" y="{y1:g}" width="{x2 - x1:g}" '
        f'height="{y2 - y1:g}" fill="{label.colour}"/>'
        f'<text x="{x1 + size * 0.25:g}" y="{y1 + size:g}" font-size="{size:g}" '
        f'font-family="sans-serif" textLength="{x2 - x1 - size * 0.5:g}" '
        f'lengthAdjust="spacingAndGlyphs" fill="white">{_xml_text(label.text)}</text>'
    )


def _svg(scene: _Scene, image: PhotoSource | None, labels: str = "all") -> str:
    plan = scene.plan
    sizes = _sizes(scene.view)
    s = sizes.line
    vx, vy, vw, vh = scene.view
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="{vx:g} {vy:g} {vw:g} {vh:g}" '
        f'width="{vw * sizes.scale:g}" height="{vh * sizes.scale:g}">',
        f"<title>{plural(len(scene.people), 'person', 'people')}, "
        f"{plural(len(plan.crops), 'crop')}, "
        f"{len(plan.left_out)} left out</title>",
        f'<rect x="{vx:g}" y="{vy:g}" width="{vw:g}" height="{vh:g}" fill="#ffffff"/>',
    ]
    if image is not None:
        from .photos import embeddable

        mime, raw = embeddable(image, plan.width, plan.height)
        data = base64.b64encode(raw).decode("ascii")
        out.append(
            f'<image x="0" y="0" width="{plan.width}" height="{plan.height}" '
            f'preserveAspectRatio="none" href="data:{mime};base64,{data}"/>'
        )
    else:
        out.append(_svg_rect((0, 0, plan.width, plan.height), fill="#eeeeee"))
    out.append(
        _svg_rect((0, 0, plan.width, plan.height), fill="none", stroke="#444444", stroke_width=s)
    )
    out.extend(_svg_outlines(scene, s))
    # Labels go last, so that no outline crosses them.
    out.extend(_svg_label(label) for label in _svg_layout(scene, labels))
    out.append("</svg>\n")
    return "\n".join(out)


def _svg_outlines(scene: _Scene, s: float) -> list[str]:
    """The people, filled with their crop's colour (dashed red when left out), then the crops."""
    out = []
    left_out = scene.left_out()
    for i, person in enumerate(scene.people):
        if not _finite(person):
            continue
        if i in left_out:
            out.append(
                _svg_rect(
                    person,
                    fill=LEFT_OUT_COLOUR,
                    fill_opacity=0.15,
                    stroke=LEFT_OUT_COLOUR,
                    stroke_width=s,
                    stroke_dasharray=f"{4 * s:g} {2 * s:g}",
                )
            )
            continue
        colour = crop_colour(scene.crops_of(i)[0])
        out.append(
            _svg_rect(person, fill=colour, fill_opacity=0.25, stroke=colour, stroke_width=s * 0.6)
        )
    for k, crop in enumerate(scene.plan.crops):
        if _finite(crop):
            out.append(_svg_rect(crop, fill="none", stroke=crop_colour(k), stroke_width=2 * s))
    return out


@dataclass(frozen=True)
class _RasterLabels:
    """The type of a PNG's labels: one font a kind, and the margin around the text."""

    fonts: dict[str, FreeTypeFont | ImageFont]
    pad: dict[str, int]

    def measure(self, text: str, kind: str) -> tuple[float, float]:
        font, pad = self.fonts[kind], self.pad[kind]
        # Every label of a kind is as tall as a line that reaches from the top of a capital
        # to the bottom of a descender.
        return (
            math.ceil(font.getlength(text)) + 2 * pad,
            math.ceil(font.getbbox("Ag|")[3]) + 2 * pad,
        )


def _raster_layout(scene: _Scene, labels: str) -> tuple[list[Label], _RasterLabels]:
    try:
        from PIL import ImageFont
    except ImportError:
        raise ImportError(
            "drawing PNG or JPEG needs Pillow: pip install 'kavrelin[pictures]'"
        ) from None
    sizes = _sizes(scene.view)
    vx, vy, vw, vh = scene.view
    size = (max(1, round(vw * sizes.scale)), max(1, round(vh * sizes.scale)))
    crop_px = round(sizes.crop_font * sizes.scale)
    person_px = round(sizes.person_font * sizes.scale)
    kinds = {CROP: crop_px, LEFT_OUT: person_px, PERSON: person_px}
    look = _RasterLabels(
        {k: ImageFont.load_default(size=px) for k, px in kinds.items()},
        {k: max(2, round(0.15 * px)) for k, px in kinds.items()},
    )

    def at(r: Rect) -> Rect:
        return _at(scene.view, sizes.scale, r)

    people = [at(p) for p in scene.people if _finite(p)]
    placed = place(
        _label_requests(scene, labels, at, look.measure),
        (0, 0, size[0], size[1]),
        people,
        gap=max(2, round(0.15 * person_px)),
        whole=True,
    )
    return placed, look


def _at(view: Rect, scale: float, r: Rect) -> Rect:
    """A rectangle of the scene in the pixels of the picture."""
    vx, vy, _, _ = view
    x1, y1, x2, y2 = _normal(r)
    return ((x1 - vx) * scale, (y1 - vy) * scale, (x2 - vx) * scale, (y2 - vy) * scale)


def _raster(scene: _Scene, image: PhotoSource | None, labels: str = "all") -> PILImage:
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        raise ImportError(
            "drawing PNG or JPEG needs Pillow: pip install 'kavrelin[pictures]'"
        ) from None
    plan = scene.plan
    vx, vy, vw, vh = scene.view
    sizes = _sizes(scene.view)
    scale = sizes.scale
    size = (max(1, round(vw * scale)), max(1, round(vh * scale)))

    def at(r: Rect) -> tuple[float, float, float, float]:
        return _at(scene.view, scale, r)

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
        del photo
    else:
        ImageDraw.Draw(canvas).rectangle(image_box, fill="#eeeeee")
    overlay = Image.new("RGBA", size, (0, 0, 0, 0))
    pen = ImageDraw.Draw(overlay)
    line = sizes.line * scale
    pen.rectangle(image_box, outline="#444444", width=max(1, round(line)))
    _raster_outlines(pen, scene, at, line)
    placed, look = _raster_layout(scene, labels)
    for label in placed:  # last, over every outline
        x1, y1, x2, y2 = (int(v) for v in label.box)
        pad = look.pad[label.kind]
        # Pixel rectangles include both corners: the label fills [x1, x2) x [y1, y2).
        pen.rectangle((x1, y1, x2 - 1, y2 - 1), fill=label.colour)
        pen.text((x1 + pad, y1 + pad), label.text, fill="white", font=look.fonts[label.kind])
    # In place, and the overlay let go: the picture is held twice at most, not four times.
    canvas.alpha_composite(overlay)
    del overlay, pen
    return canvas if keep_alpha else canvas.convert("RGB")


def _raster_outlines(
    pen: ImageDraw, scene: _Scene, at: Callable[[Rect], Rect], line: float
) -> None:
    """The people, filled with their crop's colour (red when left out), then the crops. A
    person's outline is thinner than a crop's, so that it does not cover a small person."""
    person_line, crop_line = max(1, round(0.6 * line)), max(2, round(2 * line))
    left_out = scene.left_out()
    for i, person in enumerate(scene.people):
        if not _finite(person):
            continue
        if i in left_out:
            pen.rectangle(
                at(person),
                fill=LEFT_OUT_COLOUR + "30",
                outline=LEFT_OUT_COLOUR,
                width=max(1, round(line)),
            )
            continue
        colour = crop_colour(scene.crops_of(i)[0])
        pen.rectangle(at(person), fill=colour + "40", outline=colour, width=person_line)
    for k, crop in enumerate(scene.plan.crops):
        if _finite(crop):
            pen.rectangle(at(crop), outline=crop_colour(k), width=crop_line)
