"""The plan record: the one shape of a planned line, written by ``plan``, ``video`` and
``crop``'s manifest and read by ``draw`` and ``crop``.

A record is the scene's own fields, exactly as given (whatever their names), then everything
kavrelin adds under the one key ``"kavrelin"``, so that nothing of the scene is overwritten::

    {"image": "a.jpg", "frame": 7,
     "kavrelin": {"line": 3, "width": 1920, "height": 1080, "boxes": [[...], ...],
                  "crops": [[...], ...], "members": [[0, 1]], "left_out": [], "dropped": []}}

``boxes`` are the scene's boxes as given, converted to pixel corners (x1, y1, x2, y2) but not
filtered, so that a plan can be drawn; the indices in ``members``, ``left_out`` and ``dropped``
are theirs. ``video`` adds ``crop_ids``, ``crop``'s manifest ``pictures``.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from copy import replace
from typing import Any

from .boxes import read_boxes
from .jsonlines import check_limits
from .planning import SCENE_KEYS, Plan, SceneError, number_to_json, plan_values
from .scenes import PlanOptions, plan_scene_by

KAVRELIN = "kavrelin"


def own_fields(data: Mapping[str, Any]) -> dict[str, Any]:
    """The scene's own fields of a scene or of a plan record: every key that planning does not
    read, and not kavrelin's own object."""
    return {k: v for k, v in data.items() if k not in SCENE_KEYS and k != KAVRELIN}


def is_plan_record(data: object) -> bool:
    """Whether a line is a plan already: a record of this shape, or what ``Plan.to_json`` writes
    (crops and no boxes)."""
    if not isinstance(data, dict):
        return False
    ours = data.get(KAVRELIN)
    if isinstance(ours, dict) and "crops" in ours:
        return True
    return "crops" in data and "boxes" not in data


def read_plan(data: Mapping[str, Any]) -> tuple[Plan, list[Any] | None]:
    """The plan of a plan record as it stands, and its boxes where it has them."""
    ours = data.get(KAVRELIN)
    if not isinstance(ours, dict):  # Plan.to_json's own shape
        plan = Plan.from_dict(data)
        return plan, None
    plan = replace(Plan.from_dict(ours), fields=own_fields(data))
    boxes = ours.get("boxes")
    if boxes is not None and (not isinstance(boxes, list) or len(boxes) < _highest_index(plan)):
        raise SceneError("the plan's boxes do not match its members and left_out")
    return plan, boxes


def _highest_index(plan: Plan) -> int:
    indices = [i for m in plan.members for i in m] + [o.index for o in plan.left_out]
    return max(indices, default=-1) + 1


def plan_line(
    data: Any, options: PlanOptions, max_boxes: int, found: list[str]
) -> tuple[Plan, list[Any] | None]:
    """A line's plan and boxes: a plan record as it stands, a scene planned now (its doubts
    added to ``found``)."""
    if is_plan_record(data):
        return read_plan(data)
    check_limits(data, max_boxes)
    plan = plan_scene_by(data, options, found)
    return plan, scene_boxes(data, plan, options)


def scene_boxes(scene: Mapping[str, Any], plan: Plan, options: PlanOptions) -> list[Any]:
    """The boxes of a planned scene as a record holds them: pixel corners, not filtered."""
    boxes = scene["boxes"]
    if (
        type(boxes) is list
        and options.box_format == "xyxy"
        and not options.normalized
        and all(type(b) is list and len(b) == 4 for b in boxes)
    ):
        return boxes  # as given: the JSON values themselves
    rows = read_boxes(
        boxes, plan.width, plan.height, box_format=options.box_format, normalized=options.normalized
    ).rects()
    return [[number_to_json(float(v)) for v in row[:4]] for row in rows]


def plan_record(
    plan: Plan, line: int, boxes: Sequence[Any] | None, own: Mapping[str, Any], **extra: Any
) -> dict[str, Any]:
    """The record of a planned line: the scene's own fields, then kavrelin's under one key."""
    # The plan's own values, without the copy of its fields that to_dict would add first: the
    # scene's fields stay outside, so a field named like a plan value ("members") clashes with
    # nothing here.
    ours = {"line": line, **plan_values(plan)}
    if boxes is not None:
        ours["boxes"] = boxes
    ours.update(extra)
    return {**own, KAVRELIN: ours}
