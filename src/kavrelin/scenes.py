"""One scene to one plan: the options of planning, the checking of a scene, the job it becomes
(plain data that crosses a process boundary), and its plan, by the native call where it can.

``plan()`` (boxes, width and height) and ``plan_scene()`` (a scene mapping) are the two doors;
both build a ``PlanOptions`` from their keywords, and both go through ``planned_natively``, the
one test of whether the native call settles a plan."""

from __future__ import annotations

from _kavrelin_backend import Config

from .boxes import Given, describe, read_and_doubt, warn_doubts
from .planning import (
    CONFIG_FIELDS,
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    Plan,
    Record,
    SceneError,
    image_size,
    make_config,
    plan_given,
    plan_plain,
    scene_fields,
)

# Names for type checkers only: `import kavrelin` loads neither typing nor collections.abc.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Collection, Mapping, Sequence
    from typing import Any

    from .boxes import Boxes, BoxFormat
    from .planning import Size


class PlanOptions(Record):
    """The seven options of planning, as ``plan``, ``plan_many`` and the commands take them:
    the engine's settings and how boxes are read. A scene's own "max_crop_size", "padding" and
    "config" take precedence over these."""

    __slots__ = (
        "_max_crop_size",
        "_padding",
        "_config",
        "_box_format",
        "_normalized",
        "_min_score",
        "_classes",
    )
    _names = (
        "max_crop_size",
        "padding",
        "config",
        "box_format",
        "normalized",
        "min_score",
        "classes",
    )
    _hashed = ()  # a config or a class set may be a mapping or a list: not hashed
    max_crop_size: Size
    padding: Size
    config: Config | Mapping[str, Any] | None
    box_format: BoxFormat
    normalized: bool
    min_score: float | None
    classes: Collection[int] | None

    def __init__(
        self,
        max_crop_size: Size = DEFAULT_MAX_CROP_SIZE,
        padding: Size = DEFAULT_PADDING,
        config: Config | Mapping[str, Any] | None = None,
        box_format: BoxFormat = "xyxy",
        normalized: bool = False,
        min_score: float | None = None,
        classes: Collection[int] | None = None,
    ) -> None:
        self._max_crop_size = max_crop_size
        self._padding = padding
        self._config = config
        self._box_format = box_format
        self._normalized = normalized
        self._min_score = min_score
        self._classes = classes

    def keywords(self) -> dict[str, Any]:
        """The options as the public functions' keyword arguments."""
        return {name: getattr(self, name) for name in self._names}

    @property
    def plain(self) -> bool:
        """Whether boxes are read as given: xyxy pixels, no filters."""
        return (
            self._box_format == "xyxy"
            and not self._normalized
            and self._min_score is None
            and self._classes is None
        )


DEFAULT_OPTIONS = PlanOptions()


class Job(Record):
    """A scene reduced to plain data, the form in which it crosses a process boundary (BBox and
    Config objects do not pickle): its size, its boxes as xyxy pixel rows, the engine's
    settings with the scene's own over the options', the Config fields, the scene's own fields
    (which its plan carries), and for filtered boxes the index of each kept one and those
    dropped."""

    __slots__ = (
        "_width",
        "_height",
        "_rows",
        "_max_crop_size",
        "_padding",
        "_config",
        "_fields",
        "_kept",
        "_dropped",
    )
    _names = (
        "width",
        "height",
        "rows",
        "max_crop_size",
        "padding",
        "config",
        "fields",
        "kept",
        "dropped",
    )
    _hashed = ()
    width: int
    height: int
    rows: list[Sequence[float]]
    max_crop_size: int
    padding: int
    config: dict[str, Any]
    fields: dict[str, Any]
    kept: list[int] | None
    dropped: tuple[int, ...]

    def __init__(
        self,
        width: int,
        height: int,
        rows: list[Sequence[float]],
        max_crop_size: int,
        padding: int,
        config: dict[str, Any],
        fields: dict[str, Any],
        kept: list[int] | None,
        dropped: tuple[int, ...],
    ) -> None:
        self._width = width
        self._height = height
        self._rows = rows
        self._max_crop_size = max_crop_size
        self._padding = padding
        self._config = config
        self._fields = fields
        self._kept = kept
        self._dropped = dropped


def tell_doubts(found: list[str], doubts_found: list[str] | None) -> None:
    """Doubts added to ``doubts_found`` where given, else warned about."""
    if doubts_found is not None:
        doubts_found.extend(found)
    else:
        warn_doubts(found)


def check_scene(
    scene: Mapping[str, Any],
    options: PlanOptions = DEFAULT_OPTIONS,
    doubts_found: list[str] | None = None,
) -> Job:
    """Checks a scene (a mapping with "width", "height", "boxes" and optionally its own
    "max_crop_size", "padding" and "config", which take precedence) and reduces it to plain data.
    Other keys, such as an image name or an identifier, are the scene's own, carried into its
    plan's ``fields``. Raises ``SceneError``. What looks like a mistake is warned about with
    ``SceneWarning``, or added to ``doubts_found`` where given."""
    from collections.abc import Mapping

    if not isinstance(scene, Mapping):
        what = "an array (one scene a line?)" if isinstance(scene, list) else describe(scene)
        raise SceneError(f"a scene is an object with width, height and boxes, not {what}")
    if "width" not in scene or "height" not in scene or "boxes" not in scene:
        missing = [key for key in ("width", "height", "boxes") if key not in scene]
        raise SceneError(f"missing {', '.join(repr(k) for k in missing)}")
    config = options.config
    if isinstance(config, Config):
        fields = {name: getattr(config, name) for name in CONFIG_FIELDS}
    else:
        fields = dict(config or {})
    own = scene.get("config")
    if own is not None:
        if not isinstance(own, Mapping):
            raise SceneError(f"config must be an object of Config fields, not {describe(own)}")
        fields.update(own)
    if fields:
        make_config(fields)  # refuses unknown fields and wrong values here, not in a worker
    width = image_size(scene["width"], "width", 1)
    height = image_size(scene["height"], "height", 1)
    given, found = read_and_doubt(
        scene["boxes"],
        width,
        height,
        box_format=options.box_format,
        normalized=options.normalized,
        min_score=options.min_score,
        classes=options.classes,
    )
    tell_doubts(found, doubts_found)
    return Job(
        width,
        height,
        given.rects(),
        image_size(scene.get("max_crop_size", options.max_crop_size), "max_crop_size"),
        image_size(scene.get("padding", options.padding), "padding"),
        fields,
        scene_fields(scene),
        given.kept,
        given.dropped,
    )


def plan_job(job: Job) -> Plan:
    return plan_given(
        Given(job.rows, job.kept, job.dropped),
        job.width,
        job.height,
        job.max_crop_size,
        job.padding,
        make_config(job.config or None),
        job.fields,
    )


def planned_natively(
    boxes: object,
    width: object,
    height: object,
    max_crop_size: object,
    padding: object,
    config: object,
    options: PlanOptions,
    fields: Mapping[str, Any] | None = None,
) -> tuple[Plan, list[str]] | None:
    """The plan and doubts of one native call, or None where the Python path must plan: a
    size or setting that it refuses (raised there, in its own order), or boxes or options
    that the native call does not take. ``config`` is read as ``make_config`` reads it."""
    try:
        settings = (
            image_size(width, "width", 1),
            image_size(height, "height", 1),
            image_size(max_crop_size, "max_crop_size"),
            image_size(padding, "padding"),
            make_config(config),  # type: ignore[arg-type]
        )
    except Exception:
        return None
    return plan_plain(
        boxes,
        *settings,
        fields,
        box_format=options.box_format,
        normalized=options.normalized,
        min_score=options.min_score,
        classes=options.classes,
    )


def plan_scene_by(
    scene: Mapping[str, Any],
    options: PlanOptions = DEFAULT_OPTIONS,
    doubts_found: list[str] | None = None,
) -> Plan:
    """``plan_job(check_scene(scene, options))``: the same plan, doubts and errors, with a plain
    scene (rows of 4 plain numbers read as given, no config of its own) planned in one native
    call."""
    if (
        type(scene) is dict
        and options.plain
        and scene.get("config") is None
        and "width" in scene
        and "height" in scene
        and "boxes" in scene
    ):
        done = planned_natively(
            scene["boxes"],
            scene["width"],
            scene["height"],
            scene.get("max_crop_size", options.max_crop_size),
            scene.get("padding", options.padding),
            options.config or None,
            options,
            scene_fields(scene),
        )
        if done is not None:
            tell_doubts(done[1], doubts_found)
            return done[0]
    return plan_job(check_scene(scene, options, doubts_found))


def plan_scene(
    scene: Mapping[str, Any],
    *,
    max_crop_size: Size = DEFAULT_MAX_CROP_SIZE,
    padding: Size = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
    doubts_found: list[str] | None = None,
) -> Plan:
    """The plan of one scene, as ``plan_many`` plans each: a mapping with "width", "height",
    "boxes" and optionally its own "max_crop_size", "padding" and "config"; its other keys come
    back in the plan's ``fields``. Raises ``SceneError``; doubts are warned about with
    ``SceneWarning``, or added to ``doubts_found`` where given."""
    options = PlanOptions(
        max_crop_size, padding, config, box_format, normalized, min_score, classes
    )
    return plan_scene_by(scene, options, doubts_found)


def plan(
    boxes: Boxes,
    width: Size,
    height: Size,
    *,
    max_crop_size: Size = DEFAULT_MAX_CROP_SIZE,
    padding: Size = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
) -> Plan:
    """Plans the crops of one image.

    ``boxes`` is a sequence of ``BBox``, a sequence of (x1, y1, x2, y2) rows (a fifth number is
    a score, a sixth a class), one such row alone, an (N, 4), (N, 5) or (N, 6) array, or a
    detections record with ``.xyxy`` and, where present, ``.confidence`` and ``.class_id``.
    ``box_format`` says how the four numbers read ("xyxy", "xywh" or "cxcywh"), and
    ``normalized`` that they are fractions of the image's width and height. ``min_score`` and
    ``classes`` keep only the boxes with a score of at least that and a class among those;
    the plan's indices refer to the boxes as given and its ``dropped`` lists those taken out.
    ``config`` is a ``Config``, a mapping of its field names, or None for the defaults. The
    crops are exactly those of ``KavrelinEngine(max_crop_size, padding).cluster_and_crop`` on
    the converted boxes. Raises ``SceneError`` (a ValueError) for boxes or settings it cannot
    use, and warns with ``SceneWarning`` where the boxes look like a mistake.
    """
    w = image_size(width, "width", 1)
    h = image_size(height, "height", 1)
    options = PlanOptions(
        max_crop_size, padding, config, box_format, normalized, min_score, classes
    )
    done = planned_natively(boxes, w, h, max_crop_size, padding, config, options)
    if done is not None:
        warn_doubts(done[1])
        return done[0]
    # The sizes and settings are raised here, after what the boxes would raise first.
    given, found = read_and_doubt(
        boxes,
        w,
        h,
        box_format=box_format,
        normalized=normalized,
        min_score=min_score,
        classes=classes,
    )
    warn_doubts(found)
    return plan_given(
        given,
        w,
        h,
        image_size(max_crop_size, "max_crop_size"),
        image_size(padding, "padding"),
        make_config(config),
    )
