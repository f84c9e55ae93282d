"""A scene's own max_crop_size, padding and config win over the call's (or the command line's),
on every path a scene takes: planned in this process or in workers, on the command line's quick
path for plain scenes and on the path for filtered boxes."""

import json

import pytest

import kavrelin
from kavrelin.cli import main

SCENE = {"width": 640, "height": 480, "boxes": [[100, 100, 200, 300], [420, 80, 520, 400]]}
CALL = {"max_crop_size": 1280, "padding": 60, "config": {"target_aspect_ratio": 2.0}}
OWN = {"max_crop_size": 200, "padding": 0, "config": {"target_aspect_ratio": 0.5}}


def scored(scene, filtered):
    """The scene with a score in each box where its boxes are filtered by score."""
    if not filtered:
        return scene
    return {**scene, "boxes": [[*box, 0.9] for box in scene["boxes"]]}


def crops_with(settings):
    [plan] = kavrelin.plan_many([SCENE], **settings)
    return plan.crops


@pytest.fixture(scope="module", params=list(OWN))
def own(request):
    """One of the scene's own settings, and the crops it must give."""
    key = request.param
    want = crops_with({**CALL, key: OWN[key]})
    assert want != crops_with(CALL)  # the setting makes a difference here
    return key, want


@pytest.mark.parametrize(
    "options", [{}, {"jobs": 2}, {"min_score": 0.0}], ids=["here", "workers", "filtered"]
)
def test_plan_many_takes_the_scenes_own_settings(own, options):
    key, want = own
    scene = scored({**SCENE, key: OWN[key]}, "min_score" in options)
    [plan] = kavrelin.plan_many([scene], **CALL, **options)
    assert plan.crops == want


def test_a_scenes_config_is_merged_over_the_calls_field_by_field():
    # The call's other fields stay: the scene names only one.
    call = {**CALL, "config": {"target_aspect_ratio": 2.0, "enable_aspect_ratio_fix": False}}
    [plan] = kavrelin.plan_many([{**SCENE, "config": {"target_aspect_ratio": 0.5}}], **call)
    assert plan.crops == crops_with({**CALL, "config": {"enable_aspect_ratio_fix": False}})


@pytest.mark.parametrize(
    "command, more",
    [("plan", []), ("plan", ["--min-score", "0"]), ("crop", [])],
    ids=["plan", "plan-filtered", "crop"],
)
def test_the_command_line_takes_the_scenes_own_settings(own, tmp_path, monkeypatch, command, more):
    key, want = own
    monkeypatch.chdir(tmp_path)
    line = scored({**SCENE, key: OWN[key]}, bool(more))
    if command == "crop":
        from conftest import make_photo

        make_photo(tmp_path / "photos" / "a.png")
        line["image"] = "a.png"
    (tmp_path / "s.jsonl").write_text(json.dumps(line) + "\n")
    options = [
        "--max-crop-size",
        str(CALL["max_crop_size"]),
        "--padding",
        str(CALL["padding"]),
        "--set",
        f"target_aspect_ratio={CALL['config']['target_aspect_ratio']}",
        *more,
    ]
    if command == "plan":
        assert main(["plan", "s.jsonl", "-o", "out.jsonl", *options]) == 0
        record = json.loads((tmp_path / "out.jsonl").read_text())
    else:
        assert main(["crop", "s.jsonl", "--images", "photos", "--output", "out", *options]) == 0
        record = json.loads((tmp_path / "out" / "manifest.jsonl").read_text())
    assert [tuple(c) for c in record["kavrelin"]["crops"]] == [tuple(c) for c in want]
