"""Crops as people read them: each float32 coordinate written as the shortest decimal that reads
back to the same float32, the same text with and without orjson, and every reader of plan
records given the same bits again."""

import json
import math
import pathlib
import struct

import numpy as np
import pytest
from conftest import DATA

from kavrelin import Plan, records
from kavrelin import jsonlines as lines
from kavrelin.planning import SceneError, shortest_float32
from kavrelin.scenes import PlanOptions

TOOLS = pathlib.Path(__file__).resolve().parents[1] / "engine" / "tools"
SOURCES = [
    TOOLS / "extreme-values.jsonl",
    DATA / "citypersons-scenes.jsonl",
    DATA / "tud-frames.jsonl",
]


def bits(rect):
    """A rectangle's values exactly, as floats: 0.0 and -0.0 apart, NaN equal to NaN."""
    return tuple(repr(v) for v in rect)


def shortest_digits(value):
    """The significant digits of the shortest decimal of a float32, by numpy's own search (an
    independent one): the length the written text must have."""
    text = np.format_float_scientific(np.float32(value), unique=True, trim="-")
    return len(text.partition("e")[0].lstrip("-").replace(".", "").strip("0") or "0")


def written_digits(token):
    return len(token.partition("e")[0].lstrip("-").replace(".", "").strip("0") or "0")


def numbers_of(crops_text):
    return [t for t in crops_text.replace("[", ",").replace("]", ",").split(",") if t]


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.name)
def test_crops_are_written_shortest_and_read_back_to_their_bits(source):
    if not source.exists():
        pytest.skip(f"{source} is not on this machine")
    planned = 0
    for number, text in enumerate(source.read_text().splitlines(), 1):
        data = json.loads(text)
        try:
            plan, boxes = records.plan_line(
                data,
                PlanOptions(data.get("max_crop_size", 1280), data.get("padding", 30)),
                10**6,
                [],
            )
        except SceneError:
            continue  # the extreme scenes that planning refuses
        planned += 1
        record = records.plan_record(plan, number, boxes, records.own_fields(data))
        std = lines._std_dumps(record)
        assert lines.dumps_line(record) == std, f"line {number}: orjson writes another text"
        # Every reader: the plan records' own (draw, crop), a plain Plan, and a browser's
        # (a double, then float32 as Math.fround takes it).
        back, _ = records.read_plan(lines.loads_line(std))
        fields = json.loads(std)["kavrelin"]
        for read in (
            back.crops,
            Plan.from_dict(fields).crops,
            Plan.from_json(plan.to_json()).crops,
        ):
            assert [bits(c) for c in read] == [bits(c) for c in plan.crops], f"line {number}"
        crops_text = std[std.index('"crops":') + 8 : std.index(',"members"')]
        for token, value in zip(
            numbers_of(crops_text), (v for c in plan.crops for v in c), strict=True
        ):
            if not math.isfinite(value) or (value.is_integer() and abs(value) <= 2**24):
                continue
            assert struct.pack("<f", float(token)) == struct.pack("<f", value), token
            assert written_digits(token) == shortest_digits(value), (number, token, value)
    assert planned > 0


@pytest.mark.parametrize(
    "value, text",
    [
        (struct.unpack("<f", struct.pack("<f", 430.4))[0], "430.4"),
        (struct.unpack("<f", struct.pack("<f", 0.3))[0], "0.3"),
        (struct.unpack("<f", struct.pack("<f", 3.4028234663852886e38))[0], "3.4028235e+38"),
        (1.401298464324817e-45, "1e-45"),  # the smallest subnormal float32
        (struct.unpack("<f", struct.pack("<f", 1.5e-7))[0], "1.5e-07"),
        (285.5, "285.5"),
        (73127152.0, "73127150.0"),  # a whole number past 2^24, whose float has 8 digits
        (0.1, "0.1"),  # no float32: written as it is, exactly
        (-0.0, "-0.0"),
    ],
)
def test_a_float32_is_written_as_its_shortest_decimal(value, text):
    assert repr(shortest_float32(value)) == text
    assert struct.pack("<f", float(text)) == struct.pack("<f", value)
