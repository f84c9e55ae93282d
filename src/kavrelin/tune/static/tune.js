// The page of `kavrelin tune`, and window.kavrelin: the engine's JavaScript interface, for the
// browser's console too.
//
// What the page shows is one record, made by start() once the scenes are in and handed to each
// function here that reads or changes it; the other modules get only the values they need.

import {BOX_FORMATS, normal, toPixels} from "./boxes.js";
import {cropColour, drawPicture, screenScale} from "./drawing.js";
import {makeEdits} from "./edits.js";
import {CONFIG_FIELDS, DEFAULTS, startEngine} from "./engine.js";
import {commandLine, configJson, sceneLine} from "./exports.js";
import {cursorFor, draggedBox, drawnBox, fittedView, grab, pannedView, zoomedView} from "./pointer.js";
import {buildSettings, inputSettings, markOverridden, resetSettings, sceneSettings} from "./settings.js";

const engine = startEngine("kavrelin.wasm");
window.kavrelin = Object.freeze({ready: engine.ready, plan: engine.plan, frame: engine.frame,
                                 CONFIG_FIELDS, DEFAULTS});

const $ = (id) => document.getElementById(id);
// A count with its noun in the right number: "1 crop", "2 crops".
const counted = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function newPage(data) {
  return {
    data,  // scenes.json
    entry: null,  // the scene shown
    boxFormat: "xyxy",
    normalized: false,
    edits: makeEdits(),
    selected: -1,  // the selected box's index
    drag: null,  // the drag under way
    view: [0, 0, 1, 1],  // the picture's view: x, y, width, height in image pixels
    photoUrl: null,
    plan: null,  // the last plan: {boxes, crops, rects, members, leftOut, settings}
    pending: false,  // a replan is asked for the next frame
  };
}

function scheduleReplan(page) {
  if (page.pending) return;
  page.pending = true;
  requestAnimationFrame(() => { page.pending = false; replan(page); });
}

// ----- scenes

function optionText(e) {
  const count = e.scene && Array.isArray(e.scene.boxes) ? e.scene.boxes.length : 0;
  const named = e.label !== `line ${e.line}`;
  if (e.error) return `${e.line} · ${named ? e.label + ": " : ""}${e.error}`;
  return named ? `${e.line} · ${count} · ${e.label}` : `${e.line} · ${counted(count, "person", "people")}`;
}

function fillSceneList(page) {
  const filter = $("scene-filter").value.trim().toLowerCase();
  const list = $("scene-list");
  const options = [];
  for (const [i, e] of page.data.scenes.entries()) {
    if (filter && !`${e.line} ${e.label}`.toLowerCase().includes(filter)) continue;
    const option = new Option(optionText(e), String(i));
    if (e.error) option.className = "bad";
    options.push(option);
  }
  list.replaceChildren(...options);
  const current = page.data.scenes.indexOf(page.entry);
  if (current >= 0) list.value = String(current);
}

// The boxes in pixel xyxy: a row as given is read by the chosen format, an edited one holds
// its pixels.
function pixelBoxes(page, entry, rows) {
  const {width, height} = entry.scene;
  return rows.map((r) => r.px ?? toPixels(r.given, width, height, page.boxFormat, page.normalized));
}

function showScene(page, index) {
  const entry = page.data.scenes[index];
  if (!entry) return;
  page.entry = entry;
  page.selected = -1;
  page.drag = null;
  const named = entry.label !== `line ${entry.line}`;
  $("scene-title").textContent = named ? `line ${entry.line}: ${entry.label}` : `line ${entry.line}`;
  if (page.photoUrl) URL.revokeObjectURL(page.photoUrl);
  page.photoUrl = null;
  if (entry.scene && !entry.error) {
    fitView(page, entry);
    if (entry.photo) loadPhoto(page, entry);
    if (!entry.doubts) loadDoubts(page, entry);
  }
  history.replaceState(null, "", `#line-${entry.line}`);
  replan(page);
}

async function loadDoubts(page, entry) {
  const response = await fetch(`doubts/${entry.line}`);
  entry.doubts = response.ok ? await response.json() : {};
  if (page.entry === entry) replan(page);
}

async function loadPhoto(page, entry) {
  const response = await fetch(`photo/${entry.line}`);
  if (page.entry !== entry) return;
  if (!response.ok) {
    entry.photo_error = await response.text();
    replan(page);
    return;
  }
  page.photoUrl = URL.createObjectURL(await response.blob());
  if (page.entry === entry) replan(page);
}

function fitView(page, entry) {
  const {width, height} = entry.scene;
  page.view = fittedView(width, height, pixelBoxes(page, entry, page.edits.rowsOf(entry)));
}

// ----- planning and drawing

function replan(page) {
  const entry = page.entry;
  const message = [];
  if (!entry) return;
  if (entry.error) {
    clearPlan(page, `line ${entry.line}: ${entry.error}`);
    return;
  }
  const started = performance.now();
  const {values, problems} = inputSettings($("settings"));
  const own = sceneSettings(entry.scene);
  markOverridden($("settings"), own);
  if (problems.length) {
    clearPlan(page, problems.join("\n"));
    return;
  }
  const settings = {...values, ...own};
  const rows = page.edits.rowsOf(entry);
  const {width, height} = entry.scene;
  const boxes = pixelBoxes(page, entry, rows);
  let crops;
  try {
    crops = engine.plan(boxes, width, height, settings);
  } catch (e) {
    clearPlan(page, String(e.message || e));
    return;
  }
  const planned = performance.now();
  const {rects, members, left_out: leftOut} = engine.frame(boxes, crops, width, height);
  page.plan = {boxes, crops, rects, members, leftOut, settings: values};
  if (entry.photo_error) message.push(`photo: ${entry.photo_error}`);
  $("message").textContent = message.join("\n");
  // What kavrelin plan would warn about, for the file's boxes read the chosen way.
  const way = page.boxFormat + (page.normalized ? " normalized" : "");
  $("doubts").textContent = ((entry.doubts && entry.doubts[way]) || []).map((d) => `warning: ${d}`).join("\n");
  draw(page);
  listPlan(page);
  writeExports(page);
  const drawn = performance.now();
  $("status").textContent = `${counted(boxes.length, "person", "people")}, ` +
    `${counted(crops.length, "crop", "crops")} · planned in ` +
    `${(planned - started).toFixed(2)} ms, drawn in ${(drawn - planned).toFixed(2)} ms`;
}

function clearPlan(page, text) {
  page.plan = null;
  $("doubts").textContent = "";
  $("message").textContent = text;
  $("picture").replaceChildren();
  $("crops").replaceChildren();
  $("left-out").replaceChildren();
  $("crop-count").textContent = "";
  $("left-out-count").textContent = "";
  writeExports(page);
  $("status").textContent = "not planned";
}

function draw(page) {
  const {width, height} = page.entry.scene;
  const drag = page.drag;
  drawPicture($("picture"), {
    width, height, view: page.view, plan: page.plan, photoUrl: page.photoUrl, selected: page.selected,
    draft: drag && drag.kind === "add" && drag.box ? drag.box : null,
    showNumbers: $("show-numbers").checked, palette: page.data.palette,
    leftOutColour: page.data.left_out_colour,
  });
}

function listPlan(page) {
  const {crops, rects, members, leftOut} = page.plan;
  $("crop-count").textContent = `(${crops.length})`;
  $("left-out-count").textContent = `(${leftOut.length})`;
  $("crops").replaceChildren(...rects.map(([x1, y1, x2, y2], k) => {
    const li = document.createElement("li");
    li.style.borderLeftColor = cropColour(page.data.palette, k);
    const people = members[k].length ? `people ${members[k].join(", ")}` : "no one whole";
    li.textContent = `crop ${k + 1}: ${x2 - x1} × ${y2 - y1} at (${x1}, ${y1}); ${people}`;
    return li;
  }));
  $("left-out").replaceChildren(...(leftOut.length ? leftOut.map((o) => {
    const li = document.createElement("li");
    li.textContent = `person ${o.index}: ${o.reason}`;
    return li;
  }) : [Object.assign(document.createElement("li"), {className: "muted", textContent: "no one"})]));
}

function writeExports(page) {
  const {values, problems} = inputSettings($("settings"));
  const {data, entry, boxFormat, normalized} = page;
  $("export-cli").value = problems.length ? problems.join("\n")
    : commandLine(data.file, boxFormat, normalized, values, data.defaults);
  $("export-config").value = problems.length ? "" : configJson(values);
  $("export-scene").value = sceneLine(entry, entry && page.edits.editedRows(entry), boxFormat, normalized);
}

// ----- editing boxes

function imagePoint(event) {
  const svg = $("picture");
  const p = new DOMPoint(event.clientX, event.clientY).matrixTransform(svg.getScreenCTM().inverse());
  return [p.x, p.y];
}

// Screen pixels per image pixel.
const scale = (page) => screenScale($("picture"), page.view);

function grabAt(page, p) {
  const boxes = page.plan ? page.plan.boxes.map((b) => normal(b.map(Math.fround))) : [];
  return grab(p, boxes, page.selected, scale(page));
}

// The wheel zooms about the pointer; a drag with the middle button, or with Shift held, pans.
function onWheel(page, event) {
  if (!page.plan) return;
  event.preventDefault();
  page.view = zoomedView(page.view, imagePoint(event), event.deltaY);
  scheduleReplan(page);
}

function onPointerDown(page, event) {
  if (!page.plan) return;
  const svg = $("picture");
  if (event.button === 1 || (event.button === 0 && event.shiftKey)) {
    svg.setPointerCapture(event.pointerId);
    page.drag = {kind: "pan", pointer: event.pointerId, start: [event.clientX, event.clientY], view: [...page.view]};
    event.preventDefault();
    return;
  }
  if (event.button !== 0) return;
  svg.setPointerCapture(event.pointerId);
  const g = grabAt(page, imagePoint(event));
  page.drag = {...g, moved: false, pointer: event.pointerId};
  page.selected = g.kind === "add" ? -1 : g.index;
  event.preventDefault();
  replan(page);
}

function onPointerMove(page, event) {
  const drag = page.drag;
  if (!drag || drag.pointer !== event.pointerId) {
    if (page.plan) $("picture").style.cursor = cursorFor(grabAt(page, imagePoint(event)));
    return;
  }
  if (drag.kind === "pan") {
    page.view = pannedView(drag.view, drag.start, event.clientX, event.clientY, scale(page));
    scheduleReplan(page);
    return;
  }
  const p = imagePoint(event);
  const dx = p[0] - drag.start[0];
  const dy = p[1] - drag.start[1];
  if (!drag.moved && Math.hypot(dx, dy) * scale(page) < 2) return;
  const entry = page.entry;
  if (drag.kind === "add") {
    drag.moved = true;
    drag.box = drawnBox(drag.start, p);
    scheduleReplan(page);
    return;
  }
  if (!drag.moved) {
    page.edits.remember(entry);
    drag.moved = true;
  }
  const rows = page.edits.editable(entry).rows;
  rows[drag.index] = {...rows[drag.index], px: draggedBox(drag, dx, dy)};
  scheduleReplan(page);
}

function onPointerUp(page, event) {
  const drag = page.drag;
  if (!drag || drag.pointer !== event.pointerId) return;
  page.drag = null;
  if (drag.kind === "add" && drag.moved && drag.box) {
    const [x1, y1, x2, y2] = drag.box;
    if (x2 - x1 >= 2 && y2 - y1 >= 2) {
      const edited = page.edits.remember(page.entry);
      edited.rows.push({given: null, px: drag.box});
      page.selected = edited.rows.length - 1;
    }
  }
  replan(page);
}

function deleteSelected(page) {
  if (!page.entry || page.selected < 0) return;
  const edited = page.edits.remember(page.entry);
  edited.rows.splice(page.selected, 1);
  page.selected = -1;
  replan(page);
}

function undo(page) {
  if (!page.entry || !page.edits.undo(page.entry)) return;
  page.selected = -1;
  replan(page);
}

function revert(page) {
  if (!page.entry) return;
  page.edits.revert(page.entry);
  page.selected = -1;
  replan(page);
}

function onKey(page, event) {
  const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLTextAreaElement ||
                 event.target instanceof HTMLSelectElement;
  if ((event.key === "Delete" || event.key === "Backspace") && !typing) {
    deleteSelected(page);
    event.preventDefault();
  } else if (event.key === "Escape") {
    page.drag = null;
    page.selected = -1;
    replan(page);
  } else if (event.key === "z" && (event.ctrlKey || event.metaKey) && !typing) {
    undo(page);
    event.preventDefault();
  }
}

// ----- start

async function start() {
  let data;
  try {
    const response = await fetch("scenes.json");
    if (!response.ok) throw new Error(`scenes.json: ${response.status} ${await response.text()}`);
    data = await response.json();
    await engine.ready;
  } catch (e) {
    $("status").textContent = "failed";
    $("message").textContent = String(e.message || e);
    throw e;
  }
  const page = newPage(data);
  const replanned = () => replan(page);
  const fitted = () => {
    if (page.entry && !page.entry.error) fitView(page, page.entry);
    replan(page);
  };
  $("file-name").textContent = `${data.file} · ${data.scenes.length} scenes`;
  buildSettings($("settings"), data, replanned);
  fillSceneList(page);
  $("scene-filter").addEventListener("input", () => fillSceneList(page));
  $("scene-list").addEventListener("change", (e) => showScene(page, Number(e.target.value)));
  $("box-format").addEventListener("change", (e) => {
    page.boxFormat = BOX_FORMATS.includes(e.target.value) ? e.target.value : "xyxy";
    fitted();
  });
  $("normalized").addEventListener("change", (e) => {
    page.normalized = e.target.checked;
    fitted();
  });
  $("show-numbers").addEventListener("change", replanned);
  $("reset").addEventListener("click", () => { resetSettings($("settings"), data); replan(page); });
  $("undo").addEventListener("click", () => undo(page));
  $("revert").addEventListener("click", () => revert(page));
  for (const button of document.querySelectorAll("[data-copy]")) {
    // Where the browser refuses the clipboard, the text is selected for Ctrl+C instead.
    button.addEventListener("click", () => navigator.clipboard.writeText($(button.dataset.copy).value)
      .catch(() => $(button.dataset.copy).select()));
  }
  const svg = $("picture");
  svg.addEventListener("pointerdown", (e) => onPointerDown(page, e));
  svg.addEventListener("pointermove", (e) => onPointerMove(page, e));
  svg.addEventListener("pointerup", (e) => onPointerUp(page, e));
  svg.addEventListener("pointercancel", (e) => onPointerUp(page, e));
  svg.addEventListener("wheel", (e) => onWheel(page, e), {passive: false});
  $("fit").addEventListener("click", () => { if (page.entry && !page.entry.error) { fitView(page, page.entry); replan(page); } });
  document.addEventListener("keydown", (e) => onKey(page, e));
  new ResizeObserver(() => { if (page.plan) scheduleReplan(page); }).observe($("stage"));
  const wanted = /^#line-(\d+)$/.exec(location.hash);
  const first = wanted ? data.scenes.findIndex((e) => e.line === Number(wanted[1])) : -1;
  if (data.scenes.length) {
    showScene(page, first >= 0 ? first : 0);
    fillSceneList(page);
  } else {
    $("message").textContent = `${data.file} holds no scenes`;
    $("status").textContent = "";
  }
  document.body.dataset.ready = "true";
}

start();
