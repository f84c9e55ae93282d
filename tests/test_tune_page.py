"""kavrelin tune's page in a real browser (Debian's chromium and chromium-driver, through
selenium): the engine in the page against the module bit for bit on the real scenes, the crops
drawn as the inputs change, boxes edited by pointer, the photo shown, and no console error."""

import json
import math
import pathlib
import random
import re
import shutil
import struct
import subprocess
import sys
import time
from urllib.request import urlopen

import pytest
from conftest import DATA

from _kavrelin_backend import BBox, Config, KavrelinEngine
from kavrelin import planning, scenes
from kavrelin.pixels import pixel_rect
from kavrelin.tune import ENGINE_FILE, STATIC

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
if CHROMIUM is None or CHROMEDRIVER is None:
    pytest.skip(
        "no chromium and chromium-driver on this machine (Debian: apt-get install "
        "chromium chromium-driver)",
        allow_module_level=True,
    )
if not (STATIC / ENGINE_FILE).is_file():
    pytest.skip("the page's engine is not built (scripts/build_wasm.sh)", allow_module_level=True)

CITYPERSONS = DATA / "citypersons-scenes.jsonl"
TUD = DATA / "tud-frames.jsonl"
EXTREME = pathlib.Path(__file__).resolve().parents[1] / "engine" / "tools" / "extreme-values.jsonl"
CROWD_LINE = 1887  # the CityPersons scene of 98 people


def needs(path):
    if not path.exists():
        pytest.skip(f"the real scenes are not on this machine ({path})")
    return path


def start_browser():
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1280,800",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver named outright: selenium would otherwise look for one to download.
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False},
    )
    return driver


@pytest.fixture(scope="module")
def browser():
    driver = start_browser()
    yield driver
    driver.quit()


class Tune:
    """A running `kavrelin tune`, started as a user starts it."""

    def __init__(self, scenes, *extra):
        self.child = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "kavrelin",
                "tune",
                str(scenes),
                "--port",
                "0",
                "--no-browser",
                *map(str, extra),
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        self.url = self.child.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.url

    def stop(self):
        self.child.terminate()
        self.child.wait(timeout=10)
        self.child.stdout.close()


@pytest.fixture(scope="module")
def city():
    server = Tune(needs(CITYPERSONS))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def tud():
    server = Tune(needs(TUD))
    yield server
    server.stop()


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


@pytest.fixture
def page(browser):
    """The browser, checked for console errors after the test."""
    console_errors(browser)  # what came before belongs to another test
    yield browser
    assert console_errors(browser) == []


def open_page(driver, url, line=None):
    driver.get(url + (f"#line-{line}" if line else ""))
    # A page loaded with only another fragment is not loaded again.
    driver.refresh()
    deadline = time.monotonic() + 20
    while driver.execute_script("return document.body.dataset.ready") != "true":
        assert time.monotonic() < deadline, driver.find_element("id", "message").text
        time.sleep(0.05)


MODULE_IMPORT = re.compile(r'^import\s[^;]*?\sfrom\s+"\./([^"]+)";', re.MULTILINE)


def test_the_script_is_modules_each_served_as_javascript(tmp_path):
    """Every module that the page's script imports is served, as JavaScript (a browser runs no
    module of another type), and the page's folder holds no script that it does not load."""
    (tmp_path / "s.jsonl").write_text('{"width": 64, "height": 48, "boxes": []}\n')
    server = Tune(tmp_path / "s.jsonl")
    try:
        with urlopen(server.url) as response:
            pending = re.findall(r'<script type="module" src="([^"]+)">', response.read().decode())
        assert pending == ["tune.js"]
        loaded = set()
        while pending:
            name = pending.pop()
            if name in loaded:
                continue
            loaded.add(name)
            with urlopen(server.url + name) as response:
                assert response.headers.get_content_type() == "text/javascript", name
                pending += MODULE_IMPORT.findall(response.read().decode())
        assert loaded == {p.name for p in STATIC.glob("*.js")}
    finally:
        server.stop()


# Runs kavrelin.plan and kavrelin.frame in the page on each case; NaN and the infinities travel as
# the strings that scene files hold them in. A refusal comes back as [error name, message].
PLAN_IN_PAGE = """
const [cases, done] = [arguments[0], arguments[arguments.length - 1]];
const value = (v) => (typeof v === "string" && ["NaN", "Infinity", "-Infinity"].includes(v) ? Number(v) : v);
kavrelin.ready.then(() => done(cases.map(([boxes, width, height, settings]) => {
  const rows = Array.isArray(boxes) ? boxes.map((b) => (Array.isArray(b) ? b.map(value) : b)) : boxes;
  const given = Object.fromEntries(Object.entries(settings).map(([k, v]) => [k, value(v)]));
  try {
    const crops = kavrelin.plan(rows, value(width), value(height), given);
    const bits = Array.from(new Uint32Array(new Float32Array(crops.flat()).buffer));
    const framed = kavrelin.frame(rows, crops, width, height);
    return [bits, framed.members, framed.left_out.map((o) => [o.index, o.reason])];
  } catch (e) {
    return [e.name, e.message];
  }
})));
"""


def to_json(v):
    """A value as the page receives it: standard JSON, NaN and the infinities as strings."""
    if isinstance(v, float) and not math.isfinite(v):
        return "NaN" if math.isnan(v) else ("Infinity" if v > 0 else "-Infinity")
    if isinstance(v, (list, tuple)):
        return [to_json(x) for x in v]
    if isinstance(v, dict):
        return {k: to_json(x) for k, x in v.items()}
    return v


def from_json(v):
    return (
        {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}.get(v, v)
        if isinstance(v, str)
        else v
    )


def module_plan(boxes, width, height, settings):
    """The module's answer: the crops' float32 bits and the package's judgement of who is in
    which, or the refusal (TypeError) that the page must give too."""
    cfg = Config()
    try:
        for name in planning.CONFIG_FIELDS:
            if name in settings:
                setattr(cfg, name, from_json(settings[name]))
        engine = KavrelinEngine(settings.get("max_crop_size", 1280), settings.get("padding", 30))
        bboxes = [BBox(*map(from_json, b)) for b in boxes]
        crops = engine.cluster_and_crop(bboxes, width, height, cfg)
    except TypeError:
        return "TypeError"
    flat = [v for c in crops for v in (c.x1, c.y1, c.x2, c.y2)]
    bits = list(struct.unpack(f"<{len(flat)}I", struct.pack(f"<{len(flat)}f", *flat)))
    members, left_out = planning.frame(
        bboxes, [(c.x1, c.y1, c.x2, c.y2) for c in crops], width, height
    )
    return [bits, [list(m) for m in members], [[o.index, o.reason] for o in left_out]]


def varied_settings(rng):
    """Settings as a person tries them: doubles that float32 must round, sizes either way of
    the people's, the aspect fix on and off; a third of the scenes keep the defaults."""
    if rng.random() < 1 / 3:
        return {}
    return {
        "max_crop_size": rng.randint(40, 3000),
        "padding": rng.randint(-20, 200),
        "w_diou": rng.uniform(0, 30),
        "w_expansion": rng.uniform(0, 20),
        "crop_count_penalty": rng.uniform(0, 300),
        "nms_threshold": rng.uniform(0, 1),
        "enable_aspect_ratio_fix": rng.random() < 0.7,
        "target_aspect_ratio": rng.uniform(0.3, 3),
    }


def jittered(boxes, rng):
    """The boxes moved by fractions that no float32 holds, so that each coordinate rounds."""
    return [[v + rng.random() / 3 for v in b] for b in boxes]


def real_cases():
    rng = random.Random(20)
    cases = []
    for path in (CITYPERSONS, TUD):
        with needs(path).open() as f:
            for line in f:
                s = json.loads(line)
                boxes = jittered(s["boxes"], rng) if rng.random() < 0.5 else s["boxes"]
                cases.append((boxes, s["width"], s["height"], varied_settings(rng)))
    return cases


def extreme_cases():
    cases = []
    with EXTREME.open() as f:
        for line in f:
            s = json.loads(line)
            own = {k: s[k] for k in ("max_crop_size", "padding") if k in s}
            cases.append((s["boxes"], s["width"], s["height"], own))
    return cases


# Values at the edges of the conversions: float32 rounding and overflow, the int32 range, the
# bool's truth values, and what the module refuses.
CONVERSION_CASES = [
    (
        [[0.1, 0.2, 100.3, 200.7], [150.05, 20.000001, 260.4, 199.9]],
        640,
        480,
        {"nms_threshold": 0.1},
    ),
    ([[1e39, 0, 2e39, 10], [-1e39, 5, 20, 30]], 640, 480, {}),
    ([[16777217, 1, 16777219, 3]], 2**31 - 1, 2**31 - 1, {"max_crop_size": 2**31 - 1}),
    ([[3.4028235677973366e38, 0, 3.4028235677973366e38, 1]], 640, 480, {}),
    ([[5, 5, 50, 80]], -(2**31), 480, {"padding": -(2**31)}),
    ([[5, 5, 50, 80], [60, 5, 90, 70]], 640, 480, {"w_diou": 1e-46, "target_aspect_ratio": 1e39}),
    ([[5, 5, 50, 80]], 640, 480, {"enable_aspect_ratio_fix": 0}),
    ([[5, 5, 50, 80]], 640, 480, {"enable_aspect_ratio_fix": "NaN"}),  # NaN is true
    ([[5, 5, 50, 80]], 640, 480, {"enable_aspect_ratio_fix": None}),
    ([[5, 5, 50, 80]], 640, 480, {"target_aspect_ratio": "NaN", "nms_threshold": "-Infinity"}),
    ([[5, 5, 50, 80]], 2**31, 480, {}),
    ([[5, 5, 50, 80]], 640, -(2**31) - 1, {}),
    ([[5, 5, 50, 80]], 640, 480, {"max_crop_size": 2**31}),
    ([[5, 5, 50, 80]], 640, 480, {"padding": 30.5}),
    ([[5, 5, 50, 80]], 640.5, 480, {}),
    ([[5, 5, 50, 80]], 640, 480, {"padding": "30"}),
    ([[5, 5, 50, 80]], 640, 480, {"w_diou": "10"}),
    ([[5, 5, 50, 80]], 640, 480, {"enable_aspect_ratio_fix": "yes"}),
    ([["5", 5, 50, 80]], 640, 480, {}),
    ([[5, None, 50, 80]], 640, 480, {}),
    ([None], 640, 480, {}),
    ([[5, 5, 50]], 640, 480, {}),
    ([], 640, 480, {}),
]


def test_the_page_plans_as_the_module_does_bit_for_bit(city, page):
    open_page(page, city.url)
    cases = real_cases() + extreme_cases() + CONVERSION_CASES
    page.set_script_timeout(600)
    got = page.execute_async_script(PLAN_IN_PAGE, [to_json(list(c)) for c in cases])
    refused = 0
    for case, answer in zip(cases, got, strict=True):
        expected = module_plan(*case)
        if expected == "TypeError":
            assert answer[0] == "TypeError", case
            refused += 1
        else:
            assert answer == expected, case
    assert len(cases) > 4000 and refused == 12


# Who a crop frames, at the edges of the pixel rules: boxes that float32 rounds across a pixel
# edge, crops of zero extent far beyond the image (where a double no longer holds edge + 1),
# NaN, inverted and outside boxes, crops wider than the image, a crop edge that float32 would
# round onto a whole pixel (crops are taken as given).
FRAME_CASES = [
    ([[10, 10, 100.5, 50]], [[0, 0, 100.000001, 100]], 640, 480),
    ([[10, 10, 100.00000001, 50]], [[0, 0, 100, 100]], 640, 480),
    ([[10, 10, 99.99999999, 50]], [[0, 0, 99.5, 100]], 640, 480),
    ([[639.2, 5, 639.8, 8]], [[1e30, 0, 1e30, 10]], 640, 480),
    ([[0.2, 5, 0.8, 8]], [[-1e30, 0, -1e30, 10]], 640, 480),
    (
        [[5, 5, 50, 50], [60, 5, 20, 50], ["NaN", 5, 9, 9], [700, 5, 720, 50], [-30, -30, -1, -1]],
        [[0, 0, 55, 60], [-10, -10, 700, 500]],
        640,
        480,
    ),
    ([[5, 5, 50, 50]], [["NaN", 0, 60, 60], [0, "-Infinity", "Infinity", 60]], 640, 480),
    ([[0, 0, 640, 480], [640, 480, 650, 490]], [[0, 0, 640, 480]], 640, 480),
    ([[5, 5, 50, 50]], [[60, 70, 10, 10]], 1, 1),
]

FRAME_IN_PAGE = """
const value = (v) => (typeof v === "string" ? Number(v) : v);
return arguments[0].map(([boxes, crops, width, height]) => {
  const f = kavrelin.frame(boxes.map((b) => b.map(value)), crops.map((c) => c.map(value)), width, height);
  return [f.rects, f.members, f.left_out.map((o) => [o.index, o.reason])];
});
"""


def test_the_page_judges_who_a_crop_frames_as_the_package_does(city, page):
    open_page(page, city.url)
    got = page.execute_script(FRAME_IN_PAGE, FRAME_CASES)
    for (boxes, crops, width, height), answer in zip(FRAME_CASES, got, strict=True):
        bboxes = [BBox(*map(from_json, b)) for b in boxes]
        rects = [tuple(map(from_json, c)) for c in crops]
        members, left_out = planning.frame(bboxes, rects, width, height)
        pixels = [list(pixel_rect(r, width, height)) for r in rects]
        assert answer == [
            pixels,
            [list(m) for m in members],
            [[o.index, o.reason] for o in left_out],
        ], boxes


@pytest.mark.parametrize(
    ("call", "says"),
    [
        ("kavrelin.plan([[5, 5, 50, 80, 0.9]], 640, 480)", "box 0 must be an array of 4 numbers"),
        ("kavrelin.plan('boxes', 640, 480)", 'boxes must be an array of boxes, not "boxes"'),
        (
            "kavrelin.plan([], 640, 480, {nms: 0.5})",
            'unknown setting "nms"; valid: max_crop_size, padding, w_diou',
        ),
        ("kavrelin.plan([], 640.5, 480)", "width must be an integer, not 640.5"),
        ("kavrelin.plan([], 640, 2 ** 31)", "height 2147483648 is outside the 32-bit range"),
        ("kavrelin.plan([], 640, 480, 5)", "settings must be an object, not 5"),
        ("kavrelin.frame([[5, 5, 50]], [], 640, 480)", "box 0 must be an array of 4 numbers"),
        ("kavrelin.frame([], [[0, 0, '9', 9]], 640, 480)", 'crop 0 must be a number, not "9"'),
        ("kavrelin.frame([], 'crops', 640, 480)", 'crops must be an array of crops, not "crops"'),
        ("kavrelin.frame([], [], 640, 480.5)", "height must be an integer, not 480.5"),
    ],
)
def test_what_the_page_refuses_it_names(city, page, call, says):
    open_page(page, city.url)
    message = page.execute_script(
        f"try {{ {call}; return null; }} catch (e) {{ return e.name + ': ' + e.message; }}"
    )
    assert message.startswith("TypeError: " + says)


def drawn_crops(driver):
    """The crops drawn, by their number: the float values that each element carries."""
    rows = driver.execute_script(
        "return [...document.querySelectorAll('#picture [data-crop]')].map(e => [e.dataset.crop, e.dataset.box])"
    )
    crops = {int(k): tuple(float(v) for v in box.split()) for k, box in rows}
    assert sorted(crops) == list(range(1, len(crops) + 1))
    return [crops[k] for k in sorted(crops)]


def scene_line(path, number):
    with path.open() as f:
        for n, line in enumerate(f, start=1):
            if n == number:
                return json.loads(line)
    raise LookupError(number)


def set_input(driver, name, text):
    field = driver.find_element("css selector", f"#settings input[name={name}]")
    field.clear()
    field.send_keys(text)


@pytest.mark.parametrize(
    ("name", "text", "settings"),
    [
        ("padding", "80", {"padding": 80}),
        ("max_crop_size", "300", {"max_crop_size": 300}),
        ("nms_threshold", "0.05", {"config": {"nms_threshold": 0.05}}),
        ("crop_count_penalty", "5", {"config": {"crop_count_penalty": 5.0}}),
        ("target_aspect_ratio", "1.7778", {"config": {"target_aspect_ratio": 1.7778}}),
        ("enable_aspect_ratio_fix", None, {"config": {"enable_aspect_ratio_fix": False}}),
    ],
)
def test_a_changed_input_redraws_the_crops_of_the_crowd(city, page, name, text, settings):
    scene = scene_line(CITYPERSONS, CROWD_LINE)
    assert len(scene["boxes"]) == 98
    open_page(page, city.url, CROWD_LINE)
    before = drawn_crops(page)
    assert before == list(scenes.plan(scene["boxes"], 2048, 1024).crops)
    if text is None:
        page.find_element("css selector", f"#settings input[name={name}]").click()
    else:
        set_input(page, name, text)
    after = drawn_crops(page)
    expected = scenes.plan(scene["boxes"], 2048, 1024, **settings)
    assert after == list(expected.crops) and after != before
    listed = page.find_elements("css selector", "#crops li")
    rects = [pixel_rect(c, 2048, 1024) for c in expected.crops]
    assert [li.text for li in listed] == [
        f"crop {k}: {x2 - x1} × {y2 - y1} at ({x1}, {y1}); "
        + (f"people {', '.join(map(str, m))}" if m else "no one whole")
        for k, ((x1, y1, x2, y2), m) in enumerate(zip(rects, expected.members, strict=True), 1)
    ]
    left = page.find_elements("css selector", "#left-out li")
    assert [li.text for li in left] == (
        [f"person {o.index}: {o.reason}" for o in expected.left_out] or ["no one"]
    )
    command = page.find_element("id", "export-cli").get_attribute("value")
    flag = {"padding": "--padding 80", "max_crop_size": "--max-crop-size 300"}.get(
        name, f"--set {name}={text if text else 'false'}"
    )
    assert command == f"kavrelin plan citypersons-scenes.jsonl {flag}"
    config = json.loads(page.find_element("id", "export-config").get_attribute("value"))
    made = planning.make_config(config)
    assert [getattr(made, f) for f in planning.CONFIG_FIELDS] == [
        getattr(planning.make_config(settings.get("config")), f) for f in planning.CONFIG_FIELDS
    ]


def test_a_slider_step_replans(city, page):
    scene = scene_line(CITYPERSONS, CROWD_LINE)
    open_page(page, city.url, CROWD_LINE)
    slider = page.find_element("css selector", ".setting[data-setting=padding] input[type=range]")
    slider.send_keys(Keys.END)  # the slider's end: 400
    assert (
        page.find_element("css selector", "#settings input[name=padding]").get_attribute("value")
        == "400"
    )
    assert drawn_crops(page) == list(scenes.plan(scene["boxes"], 2048, 1024, padding=400).crops)


def test_an_input_that_cannot_be_planned_says_so(city, page):
    open_page(page, city.url, CROWD_LINE)
    set_input(page, "max_crop_size", "12.5")
    assert page.find_element("id", "message").text == "max_crop_size must be a whole number"
    assert drawn_crops(page) == []
    set_input(page, "max_crop_size", "900")
    assert drawn_crops(page)


def person_rect(driver, index):
    return driver.execute_script(
        f"const r = document.querySelector('[data-person=\"{index}\"]').getBoundingClientRect();"
        "return [r.left, r.top, r.right, r.bottom];"
    )


def drag(driver, start, end, steps=6):
    actions = ActionBuilder(driver)
    pointer = actions.pointer_action
    pointer.move_to_location(round(start[0]), round(start[1]))
    pointer.pointer_down()
    for k in range(1, steps + 1):
        pointer.move_to_location(
            round(start[0] + (end[0] - start[0]) * k / steps),
            round(start[1] + (end[1] - start[1]) * k / steps),
        )
    pointer.pointer_up()
    actions.perform()


def edited_scene(driver):
    return json.loads(driver.find_element("id", "export-scene").get_attribute("value"))


def screen_scale(driver):
    return driver.execute_script(
        "const s = document.getElementById('picture'); const v = s.viewBox.baseVal;"
        "return Math.min(s.clientWidth / v.width, s.clientHeight / v.height);"
    )


def assert_plan_follows(driver, scene):
    """The crops drawn are those of the scene line that the page exports."""
    assert drawn_crops(driver) == list(
        scenes.plan(scene["boxes"], scene["width"], scene["height"]).crops
    )


def test_boxes_are_moved_resized_added_and_deleted_by_pointer(tud, page):
    original = scene_line(TUD, 1)
    open_page(page, tud.url, 1)
    scale = screen_scale(page)
    before = drawn_crops(page)

    # Moved: dragged from inside by 60 screen pixels to the right and 20 down.
    x1, y1, x2, y2 = person_rect(page, 2)
    drag(page, ((x1 + x2) / 2, (y1 + y2) / 2), ((x1 + x2) / 2 + 60, (y1 + y2) / 2 + 20))
    moved = edited_scene(page)["boxes"][2]
    old = original["boxes"][2]
    assert moved[2] - moved[0] == old[2] - old[0] and moved[3] - moved[1] == old[3] - old[1]
    assert abs(moved[0] - old[0] - 60 / scale) <= 1 and abs(moved[1] - old[1] - 20 / scale) <= 1
    assert_plan_follows(page, edited_scene(page))
    assert drawn_crops(page) != before

    # Resized: its right edge dragged 40 screen pixels further right.
    x1, y1, x2, y2 = person_rect(page, 2)
    drag(page, (x2 - 1, (y1 + y2) / 2), (x2 + 39, (y1 + y2) / 2))
    resized = edited_scene(page)["boxes"][2]
    assert resized[:2] == moved[:2] and resized[3] == moved[3]
    assert abs(resized[2] - moved[2] - 40 / scale) <= 1.5
    assert_plan_follows(page, edited_scene(page))

    # Added: drawn on an empty part of the photo, then deleted with the Delete key.
    frame = page.execute_script(
        "const r = document.querySelector('#picture .frame').getBoundingClientRect();"
        "return [r.left, r.top, r.right, r.bottom];"
    )
    drag(page, (frame[2] - 110, frame[1] + 10), (frame[2] - 20, frame[1] + 80))
    added = edited_scene(page)
    assert len(added["boxes"]) == len(original["boxes"]) + 1
    x1, y1, x2, y2 = added["boxes"][-1]
    assert abs((x2 - x1) - 90 / scale) <= 1.5 and abs((y2 - y1) - 70 / scale) <= 1.5
    assert_plan_follows(page, added)
    page.find_element("tag name", "body").send_keys(Keys.DELETE)
    assert len(edited_scene(page)["boxes"]) == len(original["boxes"])

    # Undone, step by step, back to the scene as the file has it.
    for _ in range(4):
        page.find_element("id", "undo").click()
    restored = edited_scene(page)
    assert restored["boxes"] == original["boxes"] and restored["sequence"] == "TUD-Campus"
    assert drawn_crops(page) == before


def test_an_edited_scene_keeps_its_format(tud, page):
    """With xywh chosen, an edited box is written back as xywh, and the others as they were."""
    original = scene_line(TUD, 1)
    open_page(page, tud.url, 1)
    Select(page.find_element("id", "box-format")).select_by_value("xywh")
    corners = [(x, y, x + w, y + h) for x, y, w, h in original["boxes"]]
    # A box whose centre lies in no other box, so that a press there takes it.
    alone = next(
        i
        for i, (a, b, c, d) in enumerate(corners)
        if not any(
            p[0] <= (a + c) / 2 <= p[2] and p[1] <= (b + d) / 2 <= p[3]
            for j, p in enumerate(corners)
            if j != i
        )
    )
    x1, y1, x2, y2 = person_rect(page, alone)
    drag(page, ((x1 + x2) / 2, (y1 + y2) / 2), ((x1 + x2) / 2 + 30, (y1 + y2) / 2))
    edited = edited_scene(page)
    others = [b for i, b in enumerate(original["boxes"]) if i != alone]
    assert [b for i, b in enumerate(edited["boxes"]) if i != alone] == others
    assert edited["boxes"][alone][1:] == original["boxes"][alone][1:]  # y, width and height kept
    assert edited["boxes"][alone][0] > original["boxes"][alone][0]
    expected = scenes.plan(edited["boxes"], 640, 480, box_format="xywh")
    assert drawn_crops(page) == list(expected.crops)
    assert page.find_element("id", "export-cli").get_attribute("value") == (
        "kavrelin plan tud-frames.jsonl --box-format xywh"
    )


@pytest.fixture
def photo_scenes(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    Image.new("RGB", (640, 480), (40, 90, 160)).save(tmp_path / "a.png")
    Image.new("RGB", (320, 240), (40, 90, 160)).save(tmp_path / "small.png")
    lines = [
        {"image": "a.png", "width": 640, "height": 480, "boxes": [[100, 100, 200, 300]]},
        {"image": "small.png", "width": 640, "height": 480, "boxes": [[100, 100, 200, 300]]},
        {"image": "../a.png", "width": 640, "height": 480, "boxes": [[100, 100, 200, 300]]},
    ]
    (tmp_path / "scenes.jsonl").write_text("".join(json.dumps(x) + "\n" for x in lines))
    server = Tune(tmp_path / "scenes.jsonl", "--images", tmp_path)
    yield server
    server.stop()


def wait_for_text(driver, element_id, deadline=10):
    stop = time.monotonic() + deadline
    while not (text := driver.find_element("id", element_id).text):
        assert time.monotonic() < stop, f"#{element_id} stayed empty"
        time.sleep(0.05)
    return text


def test_the_photo_is_shown_and_a_wrong_one_is_named(photo_scenes, browser):
    console_errors(browser)
    open_page(browser, photo_scenes.url, 1)
    deadline = time.monotonic() + 10
    while not browser.find_elements("css selector", "#picture image"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    shown = browser.execute_script(
        "const i = document.querySelector('#picture image'); return [i.getAttribute('href'),"
        " i.getAttribute('width'), i.getAttribute('height')];"
    )
    assert shown[0].startswith("blob:") and shown[1:] == ["640", "480"]
    assert browser.find_element("id", "message").text == ""
    assert console_errors(browser) == []
    # A photo of another size: named, and the scene still planned over the plain background.
    open_page(browser, photo_scenes.url, 2)
    assert wait_for_text(browser, "message") == "photo: the photo is 320 x 240, its scene 640 x 480"
    assert drawn_crops(browser) and not browser.find_elements("css selector", "#picture image")
    assert [e["message"].split(" - ")[0] for e in console_errors(browser)] == [
        f"{photo_scenes.url}photo/2"
    ]
    # A name outside the folder is never asked for.
    open_page(browser, photo_scenes.url, 3)
    assert (
        wait_for_text(browser, "message")
        == "photo: image '../a.png' lies outside the photos folder"
    )
    assert console_errors(browser) == []


def test_a_scenes_own_settings_win_over_the_inputs(tmp_path, page):
    own = {
        "width": 640,
        "height": 480,
        "boxes": [[100, 100, 200, 300], [260, 120, 330, 320]],
        "padding": 5,
        "config": {"nms_threshold": 0.9},
    }
    (tmp_path / "s.jsonl").write_text(json.dumps(own) + "\n")
    server = Tune(tmp_path / "s.jsonl")
    try:
        open_page(page, server.url, 1)
        set_input(page, "padding", "90")
        set_input(page, "max_crop_size", "200")
        marked = {
            e.get_attribute("data-setting")
            for e in page.find_elements("css selector", "#settings .setting.overridden")
        }
        assert marked == {"padding", "nms_threshold"}
        # As kavrelin plan does it: the scene's padding and config, the inputs' max_crop_size.
        from kavrelin.scenes import plan_scene

        assert drawn_crops(page) == list(plan_scene(own, padding=90, max_crop_size=200).crops)
    finally:
        server.stop()


def test_the_doubts_of_kavrelin_plan_follow_the_box_format(tmp_path, page):
    xywh = {"width": 640, "height": 480, "boxes": [[300, 100, 60, 150], [420, 90, 50, 170]]}
    (tmp_path / "s.jsonl").write_text(json.dumps(xywh) + "\n")
    server = Tune(tmp_path / "s.jsonl")
    try:
        open_page(page, server.url, 1)
        assert page.find_element("id", "doubts").text == (
            "warning: 2 of 2 boxes have x2 < x1: xywh boxes? pass box_format='xywh' "
            "(--box-format xywh)"
        )
        Select(page.find_element("id", "box-format")).select_by_value("xywh")
        assert page.find_element("id", "doubts").text == ""
        assert drawn_crops(page) == list(
            scenes.plan(xywh["boxes"], 640, 480, box_format="xywh").crops
        )
    finally:
        server.stop()


def test_the_wheel_zooms_about_the_pointer_and_fit_shows_the_image_again(tud, page):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

    open_page(page, tud.url, 1)
    view = "return [...'xywh'].map((k) => document.getElementById('picture').viewBox.baseVal[k === 'w' ? 'width' : k === 'h' ? 'height' : k]);"
    whole = page.execute_script(view)
    crops = drawn_crops(page)
    picture = page.find_element("id", "picture")
    ActionChains(page).scroll_from_origin(ScrollOrigin.from_element(picture), 0, -300).perform()
    time.sleep(0.2)
    zoomed = page.execute_script(view)
    assert zoomed[2] < whole[2] * 0.8 and zoomed[3] < whole[3] * 0.8
    assert drawn_crops(page) == crops  # the view moves, not the plan
    page.find_element("id", "fit").click()
    assert page.execute_script(view) == whole


def test_a_file_without_scenes_and_lines_that_cannot_be_planned_are_told(tmp_path, page):
    (tmp_path / "empty.jsonl").write_text("\n")
    (tmp_path / "bad.jsonl").write_text('{"width": 640, "height": 480}\nnot json\n')
    for name, first, message in [
        ("empty.jsonl", None, "empty.jsonl holds no scenes"),
        ("bad.jsonl", "1 · missing 'boxes'", "line 1: missing 'boxes'"),
    ]:
        server = Tune(tmp_path / name)
        try:
            open_page(page, server.url)
            assert page.find_element("id", "message").text == message
            options = [o.text for o in page.find_elements("css selector", "#scene-list option")]
            assert options[:1] == ([first] if first else [])
            assert drawn_crops(page) == []
        finally:
            server.stop()


def test_counts_are_told_with_their_noun_in_the_right_number(tmp_path, page):
    (tmp_path / "s.jsonl").write_text(
        json.dumps({"width": 640, "height": 480, "boxes": [[100, 100, 200, 300]]}) + "\n"
    )
    server = Tune(tmp_path / "s.jsonl")
    try:
        open_page(page, server.url, 1)
        assert page.find_element("id", "status").text.startswith("1 person, 1 crop · planned in")
    finally:
        server.stop()
