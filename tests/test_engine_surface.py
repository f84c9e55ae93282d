"""KavrelinEngine and cluster_and_crop as Python sees them: arguments, conversions, copies."""

import pytest
from conftest import coords, crops_bits

BOXES = [(100, 200, 300, 600), (1500, 300, 1600, 500)]


def make_boxes(bk, rows=BOXES):
    return [bk.BBox(*row) for row in rows]


# Scenes that plan differently when the named field differs from its default (the test checks
# it), so a call without cfg that planned with another value in that field would be told apart.
DEFAULT_SENSITIVE = [
    (
        "w_diou",
        5.0,
        (500, 30),
        (1280, 720),
        [(6, 9, 125, 121), (240, 268, 319, 497), (598, 202, 659, 461)],
    ),
    (
        "w_diou",
        20.0,
        (500, 30),
        (1280, 720),
        [(352, 313, 516, 436), (201, 394, 247, 676), (372, 65, 525, 163)],
    ),
    (
        "w_expansion",
        2.5,
        (500, 30),
        (1280, 720),
        [(352, 313, 516, 436), (201, 394, 247, 676), (372, 65, 525, 163)],
    ),
    (
        "w_expansion",
        10.0,
        (500, 30),
        (1280, 720),
        [(6, 9, 125, 121), (240, 268, 319, 497), (598, 202, 659, 461)],
    ),
    ("crop_count_penalty", 25.0, (500, 0), (1280, 720), [(35, 9, 176, 232), (319, 17, 344, 95)]),
    (
        "crop_count_penalty",
        100.0,
        (300, 0),
        (1280, 720),
        [(145, 46, 302, 107), (405, 231, 592, 351), (15, 270, 51, 340)],
    ),
    (
        "nms_threshold",
        0.25,
        (200, 0),
        (640, 480),
        [(893, 622, 923, 805), (584, 362, 683, 411), (656, 139, 779, 411)],
    ),
    (
        "nms_threshold",
        0.35,
        (300, 0),
        (640, 480),
        [(654, 596, 848, 850), (372, 796, 527, 906), (975, 297, 1027, 459)],
    ),
    (
        "enable_aspect_ratio_fix",
        False,
        (300, 10),
        (1280, 720),
        [(573, 399, 712, 670), (520, 300, 588, 434), (524, 243, 705, 378)],
    ),
    (
        "target_aspect_ratio",
        0.9,
        (300, 10),
        (1280, 720),
        [(573, 399, 712, 670), (520, 300, 588, 434), (524, 243, 705, 378)],
    ),
    (
        "target_aspect_ratio",
        1.1,
        (300, 10),
        (1280, 720),
        [(573, 399, 712, 670), (520, 300, 588, 434), (524, 243, 705, 378)],
    ),
]


class Intish:
    """A number that is neither an int nor a float, converted through __int__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class TestConstructor:
    @pytest.mark.parametrize(
        "args, kwargs, same_as",
        [
            ((), {}, (1280, 30)),
            ((640,), {}, (640, 30)),
            ((), {"padding": 0}, (1280, 0)),
            ((), {"padding": 5, "max_crop_size": 300}, (300, 5)),
        ],
        ids=["defaults", "max-only", "padding-keyword", "both-keywords"],
    )
    def test_defaults(self, bk, args, kwargs, same_as):
        # The parameters cannot be read back, so compare what they do.
        boxes = make_boxes(bk, [(100, 100, 600, 300), (10, 10, 12, 12)])
        got = bk.KavrelinEngine(*args, **kwargs).cluster_and_crop(boxes, 1920, 1080)
        want = bk.KavrelinEngine(*same_as).cluster_and_crop(boxes, 1920, 1080)
        assert crops_bits(got) == crops_bits(want)

    @pytest.mark.parametrize(
        "args",
        [(1.0,), (1280, 30.0), ("640",), (2**31,), (-(2**31) - 1,), (None,)],
        ids=["float", "float-padding", "string", "above-int32", "below-int32", "none"],
    )
    def test_refused_values(self, bk, args):
        with pytest.raises(TypeError):
            bk.KavrelinEngine(*args)

    def test_accepted_values(self, bk):
        for args in [(0, -5), (-(2**31), 2**31 - 1), (True, False), (Intish(640), Intish(3))]:
            bk.KavrelinEngine(*args)

    def test_parameters_are_not_exposed(self, bk):
        engine = bk.KavrelinEngine()
        for name in ("max_crop_size", "padding"):
            assert not hasattr(engine, name)
        with pytest.raises(AttributeError):
            engine.padding = 10


class TestClusterAndCrop:
    def test_empty_input_gives_a_new_empty_list(self, bk):
        engine = bk.KavrelinEngine()
        boxes = []
        result = engine.cluster_and_crop(boxes, 1920, 1080)
        assert result == [] and result is not boxes

    @pytest.mark.parametrize(
        "wrap",
        [
            list,
            tuple,
            lambda boxes: (b for b in boxes),
            lambda boxes: {b: None for b in boxes}.keys(),
            lambda boxes: map(lambda b: b, boxes),
        ],
        ids=["list", "tuple", "generator", "dict-keys", "map"],
    )
    def test_accepted_kinds_of_box_sequence(self, bk, wrap):
        boxes = make_boxes(bk)
        engine = bk.KavrelinEngine()
        want = crops_bits(engine.cluster_and_crop(boxes, 1920, 1080))
        assert crops_bits(engine.cluster_and_crop(wrap(boxes), 1920, 1080)) == want

    def test_a_set_is_accepted(self, bk):
        box = bk.BBox(100, 200, 300, 600)
        [crop] = bk.KavrelinEngine().cluster_and_crop({box}, 1920, 1080)
        assert coords(crop) == (0, 170, 460, 630)

    @pytest.mark.parametrize(
        "boxes",
        [
            lambda bk: iter([bk.BBox(0, 0, 1, 1)]),
            lambda bk: "abcd",
            lambda bk: b"abcd",
            lambda bk: {bk.BBox(0, 0, 1, 1): 1},
            lambda bk: [bk.BBox(0, 0, 1, 1), None],
            lambda bk: [(0, 0, 1, 1)],
            lambda bk: bk.BBox(0, 0, 1, 1),
            lambda bk: None,
        ],
        ids=["iterator", "str", "bytes", "dict", "holds-none", "holds-tuple", "single-box", "none"],
    )
    def test_refused_box_sequences(self, bk, boxes):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            bk.KavrelinEngine().cluster_and_crop(boxes(bk), 1920, 1080)

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((1920.0, 1080), {}),
            ((1920, "1080"), {}),
            ((2**31, 1080), {}),
            ((1920, 1080, None), {}),
            ((1920, 1080, object()), {}),
            ((1920,), {}),
            ((1920, 1080), {"config": None}),
            ((1920, 1080), {"img_w": 1920}),
        ],
        ids=[
            "float-width",
            "string-height",
            "int32-range",
            "none-cfg",
            "object-cfg",
            "missing-height",
            "unknown-keyword",
            "given-twice",
        ],
    )
    def test_refused_arguments(self, bk, args, kwargs):
        with pytest.raises(TypeError):
            bk.KavrelinEngine().cluster_and_crop(make_boxes(bk), *args, **kwargs)

    def test_sizes_convert_through_int(self, bk):
        engine = bk.KavrelinEngine()
        boxes = make_boxes(bk)
        want = crops_bits(engine.cluster_and_crop(boxes, 1920, 1080))
        assert crops_bits(engine.cluster_and_crop(boxes, Intish(1920), Intish(1080))) == want

    def test_all_arguments_by_keyword(self, bk):
        engine = bk.KavrelinEngine()
        boxes = make_boxes(bk)
        got = engine.cluster_and_crop(cfg=bk.Config(), img_h=1080, img_w=1920, person_boxes=boxes)
        assert crops_bits(got) == crops_bits(engine.cluster_and_crop(boxes, 1920, 1080))

    def test_exception_raised_while_iterating_reaches_the_caller(self, bk):
        class Broken(Exception):
            pass

        def boxes():
            yield bk.BBox(0, 0, 1, 1)
            raise Broken

        with pytest.raises(Broken):
            bk.KavrelinEngine().cluster_and_crop(boxes(), 1920, 1080)

        class BadLength(list):
            def __len__(self):
                raise Broken

        with pytest.raises(Broken):
            bk.KavrelinEngine().cluster_and_crop(BadLength(make_boxes(bk)), 1920, 1080)

    def test_omitted_config_matches_a_new_one_every_time(self, bk):
        engine = bk.KavrelinEngine()
        boxes = make_boxes(bk)
        changed = bk.Config()
        changed.target_aspect_ratio = 2.0
        engine.cluster_and_crop(boxes, 1920, 1080, changed)
        want = crops_bits(engine.cluster_and_crop(boxes, 1920, 1080, bk.Config()))
        assert crops_bits(engine.cluster_and_crop(boxes, 1920, 1080)) == want
        assert crops_bits(engine.cluster_and_crop(boxes, 1920, 1080)) == want

    @pytest.mark.parametrize(
        "field, other, engine, image, rows",
        DEFAULT_SENSITIVE,
        ids=[f"{row[0]}-{row[1]}" for row in DEFAULT_SENSITIVE],
    )
    def test_omitted_config_plans_as_a_new_one(self, bk, field, other, engine, image, rows):
        engine = bk.KavrelinEngine(*engine)
        boxes = make_boxes(bk, rows)
        changed = bk.Config()
        setattr(changed, field, other)
        want = crops_bits(engine.cluster_and_crop(boxes, *image, bk.Config()))
        assert crops_bits(engine.cluster_and_crop(boxes, *image, changed)) != want
        assert crops_bits(engine.cluster_and_crop(boxes, *image)) == want

    def test_omitted_config_frames_two_people_outside_a_small_image_as_one(self, bk):
        boxes = make_boxes(bk, [(898, 669, 899, 709), (584, 770, 673, 816)])
        engine = bk.KavrelinEngine(200, 10)
        assert [coords(c) for c in engine.cluster_and_crop(boxes, 640, 480)] == [
            (511, 351, 640, 480)
        ]

    def test_results_are_new_boxes_and_arguments_are_untouched(self, bk):
        engine = bk.KavrelinEngine(1280, 0)
        cfg = bk.Config()
        cfg.enable_aspect_ratio_fix = False
        boxes = make_boxes(bk)
        crops = engine.cluster_and_crop(boxes, 1920, 1080, cfg)
        # With no padding and no reshaping each crop equals its box, yet is its own object.
        assert [coords(c) for c in crops] == [coords(b) for b in boxes]
        assert all(c is not b for c in crops for b in boxes)
        crops[0].x1 = -1
        assert [coords(b) for b in boxes] == [tuple(map(float, row)) for row in BOXES]
        assert cfg.enable_aspect_ratio_fix is False and cfg.nms_threshold == 0.30000001192092896
        assert coords(engine.cluster_and_crop(boxes, 1920, 1080, cfg)[0]) == coords(boxes[0])

    def test_subclass_inputs_give_plain_boxes(self, bk):
        class Person(bk.BBox):
            pass

        class Engine(bk.KavrelinEngine):
            pass

        class Tuning(bk.Config):
            pass

        crops = Engine().cluster_and_crop([Person(100, 200, 300, 600)], 1920, 1080, Tuning())
        assert type(crops) is list and type(crops[0]) is bk.BBox
        assert coords(crops[0]) == (0, 170, 460, 630)

    def test_self_must_be_an_engine(self, bk):
        with pytest.raises(TypeError):
            bk.KavrelinEngine.cluster_and_crop(object(), [], 1920, 1080)
