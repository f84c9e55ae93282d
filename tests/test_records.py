"""BBox and Config as Python sees them: construction, fields, float32 storage, conversions."""

import math

import pytest
from conftest import coords


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


class TestBBox:
    def test_ints_read_back_as_floats(self, bk):
        box = bk.BBox(1, 2, 3, 4)
        assert coords(box) == (1.0, 2.0, 3.0, 4.0)
        assert all(type(v) is float for v in coords(box))

    def test_objects_with_float_or_index_convert(self, bk):
        assert coords(bk.BBox(Floaty(), Indexy(), 0.5, True)) == (2.5, 7.0, 0.5, 1.0)

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((), {}),
            ((1, 2, 3), {}),
            ((1, 2, 3, 4, 5), {}),
            ((1, "2", 3, 4), {}),
            ((1, None, 3, 4), {}),
            ((), {"x1": 1, "y1": 2, "x2": 3, "y2": 4}),
        ],
        ids=["none", "three", "five", "string", "none-value", "keywords"],
    )
    def test_refused_constructions(self, bk, args, kwargs):
        with pytest.raises(TypeError):
            bk.BBox(*args, **kwargs)

    def test_width_and_height_follow_the_coordinates(self, bk):
        box = bk.BBox(0, 0, 10, 20)
        box.x2 = 5
        assert (box.width, box.height) == (5.0, 20.0)

    @pytest.mark.parametrize(
        "values, width, height",
        [
            ((5, 5, 2, 9), 0.0, 4.0),
            ((math.nan, 0, 1, 1), 0.0, 1.0),
            ((0, 0, math.inf, 1), math.inf, 1.0),
            ((-0.0, 0, 0.0, 0), 0.0, 0.0),
            # Each edge on its own: a NaN measures 0 on its axis only, and 0 - -0 or -0 - 0
            # (a difference of -0) measures +0.
            ((0, math.nan, 1, 2), 1.0, 0.0),
            ((0, 0, math.nan, 2), 0.0, 2.0),
            ((0, 0, 1, math.nan), 1.0, 0.0),
            ((0.0, 0, -0.0, 2), 0.0, 2.0),
            ((0, 0.0, 1, -0.0), 1.0, 0.0),
            ((-0.0, -0.0, -0.0, -0.0), 0.0, 0.0),
        ],
        ids=[
            "inverted",
            "nan",
            "infinite",
            "minus-zero",
            "nan-y1",
            "nan-x2",
            "nan-y2",
            "minus-zero-x2",
            "minus-zero-y2",
            "minus-zero-all",
        ],
    )
    def test_measure(self, bk, values, width, height):
        box = bk.BBox(*values)
        assert (box.width, box.height) == (width, height)
        assert math.copysign(1.0, box.width) == 1.0
        assert math.copysign(1.0, box.height) == 1.0

    def test_inverted_coordinates_are_kept(self, bk):
        assert coords(bk.BBox(5, 5, 2, 9)) == (5.0, 5.0, 2.0, 9.0)

    def test_values_round_to_float32(self, bk):
        box = bk.BBox(0.1, 1e40, -1e40, 16777217)
        assert coords(box) == (0.10000000149011612, math.inf, -math.inf, 16777216.0)
        box.y2 = 0.3
        assert box.y2 == 0.30000001192092896

    def test_read_only_measures_and_fixed_attributes(self, bk):
        box = bk.BBox(0, 0, 1, 1)
        with pytest.raises(AttributeError):
            box.width = 3
        with pytest.raises(AttributeError):
            box.colour = "red"
        with pytest.raises(AttributeError):
            del box.x1
        assert not hasattr(box, "__dict__")

    def test_refused_assignment_keeps_the_value(self, bk):
        box = bk.BBox(0, 0, 1, 1)
        with pytest.raises(TypeError):
            box.x1 = "3"
        assert box.x1 == 0.0

    def test_identity_semantics(self, bk):
        a, b = bk.BBox(1, 2, 3, 4), bk.BBox(1, 2, 3, 4)
        assert a != b
        assert a == a
        assert hash(a) != hash(b)
        assert repr(a).startswith("<_kavrelin_backend.BBox object at 0x")


class TestConfig:
    def test_defaults_in_field_order(self, bk):
        cfg = bk.Config()
        assert (
            cfg.w_diou,
            cfg.w_expansion,
            cfg.crop_count_penalty,
            cfg.nms_threshold,
            cfg.enable_aspect_ratio_fix,
            cfg.target_aspect_ratio,
        ) == (10.0, 5.0, 50.0, 0.30000001192092896, True, 1.0)

    def test_float_fields_store_float32(self, bk):
        cfg = bk.Config()
        cfg.w_diou = 0.1
        assert cfg.w_diou == 0.10000000149011612
        cfg.target_aspect_ratio = math.nan
        assert math.isnan(cfg.target_aspect_ratio)

    @pytest.mark.parametrize(
        "value, stored",
        [(False, False), (True, True), (0, False), (5, True), (None, False), (0.0, False)],
    )
    def test_bool_field_conversions(self, bk, value, stored):
        cfg = bk.Config()
        cfg.enable_aspect_ratio_fix = not stored
        cfg.enable_aspect_ratio_fix = value
        assert cfg.enable_aspect_ratio_fix is stored

    @pytest.mark.parametrize("value", ["yes", [1], ()])
    def test_bool_field_refuses_length_truth(self, bk, value):
        cfg = bk.Config()
        with pytest.raises(TypeError):
            cfg.enable_aspect_ratio_fix = value
        assert cfg.enable_aspect_ratio_fix is True

    @pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"w_diou": 1.0})])
    def test_takes_no_arguments(self, bk, args, kwargs):
        with pytest.raises(TypeError):
            bk.Config(*args, **kwargs)

    def test_no_dynamic_attributes(self, bk):
        with pytest.raises(AttributeError):
            bk.Config().threshold = 0.5
