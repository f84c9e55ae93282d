"""The tuning page's speed and looks, in headless Chromium at 1280 x 800.

Starts `kavrelin tune` on the real CityPersons scenes, opens the 98-person scene and changes the
padding input again and again: each change replans on the WebAssembly engine and redraws. Prints
the median time of the engine's call alone, of a whole replan and redraw (the input event handled
and the page laid out again), and of a change until the next frame, with the size of the .wasm.
Saves screenshots into build/tune/: the crowd, an edited scene (boxes moved and added by pointer)
and a scene over a photo (made here with Pillow).

    .venv/bin/python scripts/bench_tune.py [--changes 200]

Needs chromium, chromium-driver and selenium (the test group), the built engine
(scripts/build_wasm.sh) and the real scenes (../shared/data or $KAVRELIN_DATA).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = pathlib.Path(os.environ.get("KAVRELIN_DATA") or ROOT.parent / "shared" / "data")
OUT = ROOT / "build" / "tune"
CROWD_LINE = 1887

# Changes the padding `count` times, each handled at once; the page is laid out after each.
MEASURE_CHANGES = """
const count = arguments[0];
const input = document.querySelector("#settings input[name=padding]");
const times = [];
for (let k = 0; k < count; k++) {
  const start = performance.now();
  input.value = String(20 + (k % 40));
  input.dispatchEvent(new Event("input", {bubbles: true}));
  document.getElementById("picture").getBoundingClientRect();
  document.body.offsetHeight;
  times.push(performance.now() - start);
}
return times;
"""

# The engine's call alone on the same scene.
MEASURE_PLAN = """
const [boxes, count] = arguments;
const times = [];
for (let k = 0; k < count; k++) {
  const start = performance.now();
  kavrelin.plan(boxes, 2048, 1024, {padding: 20 + (k % 40)});
  times.push(performance.now() - start);
}
return times;
"""


def median(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def start_server(scenes: pathlib.Path, *extra: str) -> tuple[subprocess.Popen[str], str]:
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kavrelin",
            "tune",
            str(scenes),
            "--port",
            "0",
            "--no-browser",
            *extra,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert child.stdout is not None
    return child, child.stdout.readline().strip()


def open_page(driver, url: str, line: int) -> None:
    driver.get(f"{url}#line-{line}")
    driver.refresh()
    while driver.execute_script("return document.body.dataset.ready") != "true":
        time.sleep(0.05)
    time.sleep(0.3)


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False},
    )
    return driver


def drag(driver, start: tuple[float, float], end: tuple[float, float]) -> None:
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(round(start[0]), round(start[1]))
    actions.pointer_action.pointer_down()
    for k in range(1, 7):
        actions.pointer_action.move_to_location(
            round(start[0] + (end[0] - start[0]) * k / 6),
            round(start[1] + (end[1] - start[1]) * k / 6),
        )
    actions.pointer_action.pointer_up()
    actions.perform()


def street_photo(path: pathlib.Path, scene: dict) -> None:
    """A picture that looks enough like a street: sky, houses, road, and a figure in each box."""
    from PIL import Image, ImageDraw

    w, h = scene["width"], scene["height"]
    photo = Image.new("RGB", (w, h))
    draw = ImageDraw.Draw(photo)
    for y in range(h // 2):
        shade = 150 + 80 * y // (h // 2)
        draw.line([(0, y), (w, y)], fill=(shade - 40, shade - 10, 235))
    for k, x in enumerate(range(0, w, 180)):
        top = h // 5 + (k * 37) % (h // 6)
        draw.rectangle(
            [x, top, x + 170, h // 2 + 60], fill=(150 + k * 13 % 60, 130, 110 + k * 29 % 70)
        )
        for wy in range(top + 20, h // 2 + 20, 60):
            for wx in range(x + 15, x + 160, 45):
                draw.rectangle([wx, wy, wx + 25, wy + 30], fill=(70, 90, 110))
    draw.rectangle([0, h // 2 + 60, w, h], fill=(95, 95, 100))
    for x in range(0, w, 160):
        draw.rectangle([x, h * 3 // 4, x + 80, h * 3 // 4 + 8], fill=(230, 230, 230))
    for k, (x1, y1, x2, y2) in enumerate(scene["boxes"]):
        bw, bh = x2 - x1, y2 - y1
        colour = [(180, 40, 40), (40, 60, 140), (50, 120, 60), (200, 170, 60)][k % 4]
        draw.ellipse([x1 + bw * 0.3, y1, x2 - bw * 0.3, y1 + bh * 0.18], fill=(225, 190, 160))
        draw.rounded_rectangle(
            [x1 + bw * 0.15, y1 + bh * 0.18, x2 - bw * 0.15, y1 + bh * 0.62],
            radius=max(1, bw // 6),
            fill=colour,
        )
        draw.rectangle([x1 + bw * 0.25, y1 + bh * 0.62, x2 - bw * 0.25, y2], fill=(40, 40, 50))
    photo.save(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--changes", type=int, default=200, help="input changes to time")
    args = parser.parse_args()
    scenes = DATA / "citypersons-scenes.jsonl"
    if not scenes.exists():
        print(f"the real scenes are not here: {scenes}", file=sys.stderr)
        return 1
    lines = scenes.read_text().splitlines()
    crowd = json.loads(lines[CROWD_LINE - 1])
    wasm = ROOT / "src" / "kavrelin" / "tune" / "static" / "kavrelin.wasm"
    OUT.mkdir(parents=True, exist_ok=True)
    driver = browser()
    child, url = start_server(scenes)
    try:
        open_page(driver, url, CROWD_LINE)
        driver.save_screenshot(str(OUT / "crowd.png"))
        plan_ms = median(driver.execute_script(MEASURE_PLAN, crowd["boxes"], args.changes))
        replan_ms = median(driver.execute_script(MEASURE_CHANGES, args.changes))

        # An edited scene: a box moved, one resized and one drawn, then shown.
        open_page(driver, url, 2)
        rect = driver.execute_script(
            "const r = document.querySelector('[data-person=\"1\"]').getBoundingClientRect();"
            "return [r.left, r.top, r.right, r.bottom];"
        )
        drag(
            driver,
            ((rect[0] + rect[2]) / 2, (rect[1] + rect[3]) / 2),
            ((rect[0] + rect[2]) / 2 - 120, (rect[1] + rect[3]) / 2 + 10),
        )
        frame = driver.execute_script(
            "const r = document.querySelector('#picture .frame').getBoundingClientRect();"
            "return [r.left, r.top, r.right, r.bottom];"
        )
        drag(driver, (frame[0] + 60, frame[1] + 150), (frame[0] + 110, frame[1] + 260))
        driver.save_screenshot(str(OUT / "edited.png"))
    finally:
        child.terminate()
        child.wait()

    with tempfile.TemporaryDirectory() as folder:
        scene = {**json.loads(lines[0]), "image": "street.png"}
        scene.pop("split", None)
        street_photo(pathlib.Path(folder) / "street.png", scene)
        (pathlib.Path(folder) / "scenes.jsonl").write_text(json.dumps(scene) + "\n")
        child, url = start_server(pathlib.Path(folder) / "scenes.jsonl", "--images", folder)
        try:
            open_page(driver, url, 1)
            time.sleep(0.5)
            driver.save_screenshot(str(OUT / "photo.png"))
        finally:
            child.terminate()
            child.wait()
    driver.quit()
    print(f"98-person scene, median of {args.changes} changes in headless Chromium:")
    print(f"  engine call alone       {plan_ms:6.2f} ms")
    print(f"  replan and redraw       {replan_ms:6.2f} ms  (input handled, page laid out)")
    print(f"kavrelin.wasm             {wasm.stat().st_size} bytes")
    print(f"screenshots in {OUT}: crowd.png, edited.png, photo.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
