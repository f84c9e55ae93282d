// The page of `kavrelin tune`, and the engine's JavaScript interface window.kavrelin.
//
// The engine is the C++ planner compiled to WebAssembly (kavrelin.wasm, a plain C interface over
// its memory). Its results are those of the Python module bit for bit: WebAssembly rounds every
// float operation as the native build does, and the values going in are converted as the module
// converts them, coordinates and Config values to float32 and sizes to int32.
"use strict";

(() => {
  // ---------------------------------------------------------------------------------------------
  // The engine

  const CONFIG_FIELDS = ["w_diou", "w_expansion", "crop_count_penalty", "nms_threshold",
                         "enable_aspect_ratio_fix", "target_aspect_ratio"];
  const SETTING_NAMES = ["max_crop_size", "padding", ...CONFIG_FIELDS];
  // The defaults of KavrelinEngine and Config; nms_threshold holds the float32 nearest to 0.3.
  const DEFAULTS = Object.freeze({
    max_crop_size: 1280, padding: 30, w_diou: 10, w_expansion: 5, crop_count_penalty: 50,
    nms_threshold: Math.fround(0.3), enable_aspect_ratio_fix: true, target_aspect_ratio: 1,
  });
  const INT32_MIN = -2147483648;
  const INT32_MAX = 2147483647;
  // Why a person box lies wholly inside no crop: kavrelin.planning's reasons.
  const NAN_COORDINATE = "has a NaN coordinate";
  const OUTSIDE_IMAGE = "reaches outside the image";
  const IN_NO_SINGLE_CROP = "lies in no single crop";

  let engine = null;  // the module instance's exports, once loaded

  function describe(value) {
    if (typeof value === "string") return JSON.stringify(value);
    if (Array.isArray(value)) return "an array";
    if (value === null || value === undefined) return String(value);
    return typeof value === "object" ? "an object" : String(value);
  }

  // An int32 as the module takes one: an integral number within the 32-bit range.
  function int32(value, name) {
    if (typeof value !== "number" || !Number.isInteger(value)) {
      throw new TypeError(`${name} must be an integer, not ${describe(value)}`);
    }
    if (value < INT32_MIN || value > INT32_MAX) {
      throw new TypeError(`${name} ${value} is outside the 32-bit range`);
    }
    return value;
  }

  // A float32 as the module takes one: any number, rounded to the nearest float32, beyond the
  // float32 range an infinity.
  function float32(value, name) {
    if (typeof value !== "number") throw new TypeError(`${name} must be a number, not ${describe(value)}`);
    return Math.fround(value);
  }

  // A bool as the module takes one: true or false, null as false, a number by its truth (a NaN
  // is true, as in Python).
  function bool(value, name) {
    if (typeof value === "boolean") return value;
    if (value === null) return false;
    if (typeof value === "number") return value !== 0;
    throw new TypeError(`${name} must be true or false, not ${describe(value)}`);
  }

  // The settings of one call: the defaults, then each given one converted.
  function readSettings(settings) {
    const out = {...DEFAULTS};
    if (settings === undefined || settings === null) return out;
    if (typeof settings !== "object") throw new TypeError(`settings must be an object, not ${describe(settings)}`);
    for (const [name, value] of Object.entries(settings)) {
      if (!SETTING_NAMES.includes(name)) {
        throw new TypeError(`unknown setting ${JSON.stringify(name)}; valid: ${SETTING_NAMES.join(", ")}`);
      }
      if (value === undefined) continue;
      if (name === "max_crop_size" || name === "padding") out[name] = int32(value, name);
      else if (name === "enable_aspect_ratio_fix") out[name] = bool(value, name);
      else out[name] = float32(value, name);
    }
    return out;
  }

  // Plans the crops of one image: boxes are [x1, y1, x2, y2] arrays, width and height int32, and
  // settings may hold max_crop_size, padding and any Config field. Returns the crops as
  // [x1, y1, x2, y2] arrays of float32 values, exactly those of
  // KavrelinEngine(max_crop_size, padding).cluster_and_crop. Throws TypeError for a value that
  // the module would refuse.
  function plan(boxes, width, height, settings) {
    if (engine === null) throw new Error("the engine is not loaded yet: await kavrelin.ready");
    if (!Array.isArray(boxes)) throw new TypeError(`boxes must be an array of boxes, not ${describe(boxes)}`);
    const w = int32(width, "width");
    const h = int32(height, "height");
    const s = readSettings(settings);
    const n = boxes.length;
    const values = new Float64Array(4 * n);
    for (let i = 0; i < n; i++) {
      const box = boxes[i];
      if (!Array.isArray(box) || box.length !== 4) {
        throw new TypeError(`box ${i} must be an array of 4 numbers [x1, y1, x2, y2], not ${describe(box)}`);
      }
      for (let k = 0; k < 4; k++) values[4 * i + k] = float32(box[k], `box ${i}`);
    }
    // The input's address comes after the call that sizes it: growing memory moves things.
    const at = engine.kavrelin_input(n);
    new Float32Array(engine.memory.buffer, at, 4 * n).set(values);
    const count = engine.kavrelin_plan(
      n, w, h, s.max_crop_size, s.padding, s.w_diou, s.w_expansion, s.crop_count_penalty,
      s.nms_threshold, s.enable_aspect_ratio_fix ? 1 : 0, s.target_aspect_ratio);
    const out = new Float32Array(engine.memory.buffer, engine.kavrelin_output(), 4 * count);
    const crops = new Array(count);
    for (let k = 0; k < count; k++) crops[k] = [out[4 * k], out[4 * k + 1], out[4 * k + 2], out[4 * k + 3]];
    return crops;
  }

  // Python's min(a, b) and max(a, b): the first unless the second compares below (above) it.
  const pyMin = (a, b) => (b < a ? b : a);
  const pyMax = (a, b) => (b > a ? b : a);

  // Corners in order; an axis with a NaN keeps its edges where they are.
  function ordered(x1, y1, x2, y2) {
    if (!(Number.isNaN(x1) || Number.isNaN(x2))) [x1, x2] = [pyMin(x1, x2), pyMax(x1, x2)];
    if (!(Number.isNaN(y1) || Number.isNaN(y2))) [y1, y2] = [pyMin(y1, y2), pyMax(y1, y2)];
    return [x1, y1, x2, y2];
  }

  // kavrelin.pixels._axis with the shift policy, in doubles. Python works in unbounded ints; each
  // step here stays exact: edges are integral, a rounded difference b - a is at least size
  // exactly when the true one is, and below size it is an integer under 2^31.
  function shiftAxis(low, high, size) {
    const a = Number.isFinite(low) ? Math.floor(low) : 0;
    const b = Number.isFinite(high) ? Math.ceil(high) : size;
    const extent = b <= a ? 1 : b - a;  // a crop of zero extent still gives one pixel
    if (extent >= size) return [0, size > 1 ? size : 1];
    const start = Math.min(Math.max(a, 0), size - extent);
    return [start, start + extent];
  }

  // kavrelin.pixels.pixel_rect with the shift policy: a crop at whole pixels inside the image.
  function pixelRect(crop, width, height) {
    let [x1, y1, x2, y2] = crop;
    if (!(-Infinity < x1 && x1 <= x2 && x2 < Infinity && -Infinity < y1 && y1 <= y2 && y2 < Infinity)) {
      [x1, y1, x2, y2] = ordered(x1, y1, x2, y2);
    }
    const [a, b] = shiftAxis(x1, x2, width);
    const [c, d] = shiftAxis(y1, y2, height);
    return [a, c, b, d];
  }

  // kavrelin.pixels.shown_part: the part of a person box that the image shows, rounded outward;
  // null for a box with a NaN or wholly outside the image.
  function shownPart(box, width, height) {
    let [x1, y1, x2, y2] = box;
    if (!(x1 <= x2 && y1 <= y2)) {
      [x1, y1, x2, y2] = ordered(x1, y1, x2, y2);
      if (Number.isNaN(x1) || Number.isNaN(y1) || Number.isNaN(x2) || Number.isNaN(y2)) return null;
    }
    const loX = x1 > 0 ? x1 : 0;
    const loY = y1 > 0 ? y1 : 0;
    const hiX = x2 < width ? x2 : width;
    const hiY = y2 < height ? y2 : height;
    // Closed intervals: a box that only touches the image's edge still has a (thin) shown part.
    if (loX > hiX || loY > hiY) return null;
    return [Math.floor(loX), Math.floor(loY), Math.ceil(hiX), Math.ceil(hiY)];
  }

  // Which person boxes each crop frames, and those that none does with the reason, as
  // kavrelin.planning.frame judges them: at whole pixels, on what the image shows. boxes are the
  // boxes as planned (taken as float32, as the engine holds them), crops those plan() returned.
  function frame(boxes, crops, width, height) {
    const people = boxes.map((b) => b.map(Math.fround));
    const parts = people.map((b) => shownPart(b, width, height));
    const framed = new Uint8Array(people.length);
    const members = crops.map((crop) => {
      const [x1, y1, x2, y2] = pixelRect(crop, width, height);
      const inside = [];
      parts.forEach((p, i) => {
        if (p !== null && x1 <= p[0] && y1 <= p[1] && p[2] <= x2 && p[3] <= y2) {
          inside.push(i);
          framed[i] = 1;
        }
      });
      return inside;
    });
    const leftOut = [];
    people.forEach((b, i) => {
      if (framed[i]) return;
      const reason = b.some(Number.isNaN) ? NAN_COORDINATE : parts[i] === null ? OUTSIDE_IMAGE : IN_NO_SINGLE_CROP;
      leftOut.push({index: i, reason});
    });
    return {members, left_out: leftOut};
  }

  async function loadEngine() {
    const imports = {
      // Memory growth needs no news here: every call makes its views afresh.
      env: {emscripten_notify_memory_growth() {}},
      // The engine stops only where memory runs out.
      wasi_snapshot_preview1: {proc_exit(code) { throw new Error(`the engine stopped (${code}): out of memory?`); }},
    };
    const source = fetch("kavrelin.wasm");
    let instance;
    try {
      ({instance} = await WebAssembly.instantiateStreaming(source, imports));
    } catch (e) {
      const response = await source;
      if (!response.ok) throw new Error(`kavrelin.wasm: ${response.status} ${await response.text()}`);
      ({instance} = await WebAssembly.instantiate(await response.arrayBuffer(), imports));
    }
    instance.exports._initialize();
    engine = instance.exports;
  }

  const ready = loadEngine();
  window.kavrelin = Object.freeze({ready, plan, frame, pixelRect, shownPart, CONFIG_FIELDS, DEFAULTS});

  // ---------------------------------------------------------------------------------------------
  // The scene file's boxes

  const BOX_FORMATS = ["xyxy", "xywh", "cxcywh"];
  const NON_FINITE = {"NaN": NaN, "Infinity": Infinity, "-Infinity": -Infinity};

  // A coordinate as kavrelin reads it from a scene: a number, or one of the strings of NaN and
  // the infinities that plans are written with.
  const coordinate = (v) => (typeof v === "string" ? NON_FINITE[v] : v);

  // kavrelin.boxes._to_pixels: pixel xyxy from a scene's format, in doubles as Python computes.
  function toPixels(row, width, height, format, normalized) {
    let [a, b, c, d] = row.slice(0, 4).map(coordinate);
    if (!normalized && format === "xyxy") return [a, b, c, d];
    const sx = normalized ? width : 1.0;
    const sy = normalized ? height : 1.0;
    a *= sx; b *= sy; c *= sx; d *= sy;
    if (format === "xywh") return [a, b, a + c, b + d];
    if (format === "cxcywh") return [a - c / 2, b - d / 2, a + c / 2, b + d / 2];
    return [a, b, c, d];
  }

  // A pixel box written back in the scene's format, for the edited scene line.
  function fromPixels([x1, y1, x2, y2], width, height, format, normalized) {
    let out;
    if (format === "xywh") out = [x1, y1, x2 - x1, y2 - y1];
    else if (format === "cxcywh") out = [(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1];
    else out = [x1, y1, x2, y2];
    if (normalized) out = [out[0] / width, out[1] / height, out[2] / width, out[3] / height];
    return out;
  }

  // ---------------------------------------------------------------------------------------------
  // The page

  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";
  const INT_SETTINGS = ["max_crop_size", "padding"];
  // Slider ranges; the number beside each takes any value.
  const RANGES = {
    max_crop_size: [32, 4096, 1], padding: [0, 400, 1], w_diou: [0, 50, 0.1], w_expansion: [0, 50, 0.1],
    crop_count_penalty: [0, 500, 1], nms_threshold: [0, 1, 0.01], target_aspect_ratio: [0.25, 4, 0.01],
  };
  const HANDLE_PX = 7;  // how near an edge, in screen pixels, a drag resizes

  const state = {
    data: null,  // scenes.json
    entry: null,  // the scene shown
    boxFormat: "xyxy",
    normalized: false,
    edits: new Map(),  // line -> {rows, history}: the boxes of an edited scene
    selected: -1,  // the selected box's index
    drag: null,  // the drag under way
    view: [0, 0, 1, 1],  // the picture's view: x, y, width, height in image pixels
    photoUrl: null,
    plan: null,  // the last plan: {boxes, crops, members, left_out, settings}
    pending: false,
  };

  function scheduleReplan() {
    if (state.pending) return;
    state.pending = true;
    requestAnimationFrame(() => { state.pending = false; replan(); });
  }

  // ----- settings

  function buildSettings() {
    const box = $("settings");
    for (const name of SETTING_NAMES) {
      if (name === "enable_aspect_ratio_fix") {
        const label = document.createElement("label");
        label.className = "check";
        label.innerHTML = `<input type="checkbox" name="${name}"> ${name}`;
        box.append(label);
        label.querySelector("input").addEventListener("change", replan);
        continue;
      }
      const [min, max, step] = RANGES[name];
      const row = document.createElement("div");
      row.className = "setting";
      row.dataset.setting = name;
      row.innerHTML = `<label for="setting-${name}">${name}</label>` +
        `<input type="range" min="${min}" max="${max}" step="${step}" aria-label="${name} slider">` +
        `<input type="number" id="setting-${name}" name="${name}" step="${INT_SETTINGS.includes(name) ? 1 : "any"}">`;
      box.append(row);
      const [slider, number] = row.querySelectorAll("input");
      slider.addEventListener("input", () => { number.value = slider.value; replan(); });
      number.addEventListener("input", () => { if (number.value !== "") slider.value = number.value; replan(); });
    }
    resetSettings();
  }

  function resetSettings() {
    const d = state.data;
    for (const name of SETTING_NAMES) {
      const input = document.querySelector(`#settings input[name=${name}]`);
      if (name === "enable_aspect_ratio_fix") {
        input.checked = d.defaults[name];
        continue;
      }
      input.value = INT_SETTINGS.includes(name) ? String(d.defaults[name]) : d.default_texts[name];
      input.previousElementSibling.value = input.value;
    }
  }

  // The inputs' values: {values, problems}; a value that cannot be planned is a problem.
  function inputSettings() {
    const values = {};
    const problems = [];
    for (const name of SETTING_NAMES) {
      const input = document.querySelector(`#settings input[name=${name}]`);
      if (name === "enable_aspect_ratio_fix") {
        values[name] = input.checked;
        continue;
      }
      const row = input.closest(".setting");
      const text = input.value.trim();
      const value = text === "" ? NaN : Number(text);
      let problem = null;
      if (text === "" || !Number.isFinite(value)) problem = `${name} needs a number`;
      else if (INT_SETTINGS.includes(name) && !Number.isInteger(value)) problem = `${name} must be a whole number`;
      else if (INT_SETTINGS.includes(name) && (value < INT32_MIN || value > INT32_MAX)) problem = `${name} is outside the 32-bit range`;
      row.classList.toggle("invalid", problem !== null);
      if (problem) problems.push(problem);
      else values[name] = value;
    }
    return {values, problems};
  }

  // The scene's own settings, which take precedence over the inputs as in kavrelin plan.
  function sceneSettings(scene) {
    const own = {};
    if ("max_crop_size" in scene) own.max_crop_size = scene.max_crop_size;
    if ("padding" in scene) own.padding = scene.padding;
    if (scene.config && typeof scene.config === "object") {
      for (const [k, v] of Object.entries(scene.config)) own[k] = coordinate(v);
    }
    return own;
  }

  // ----- scenes

  function optionText(e) {
    const count = e.scene && Array.isArray(e.scene.boxes) ? e.scene.boxes.length : 0;
    const named = e.label !== `line ${e.line}`;
    if (e.error) return `${e.line} · ${named ? e.label + ": " : ""}${e.error}`;
    return named ? `${e.line} · ${count} · ${e.label}` : `${e.line} · ${count} ${count === 1 ? "person" : "people"}`;
  }

  function fillSceneList() {
    const filter = $("scene-filter").value.trim().toLowerCase();
    const list = $("scene-list");
    const options = [];
    for (const [i, e] of state.data.scenes.entries()) {
      if (filter && !`${e.line} ${e.label}`.toLowerCase().includes(filter)) continue;
      const option = new Option(optionText(e), String(i));
      if (e.error) option.className = "bad";
      options.push(option);
    }
    list.replaceChildren(...options);
    const current = state.data.scenes.indexOf(state.entry);
    if (current >= 0) list.value = String(current);
  }

  function rowsOf(entry) {
    const edited = state.edits.get(entry.line);
    if (edited) return edited.rows;
    return entry.scene.boxes.map((given) => ({given, px: null}));
  }

  // The boxes in pixel xyxy: a row as given is read by the chosen format, an edited one holds
  // its pixels.
  function pixelBoxes(entry, rows) {
    const {width, height} = entry.scene;
    return rows.map((r) => r.px ?? toPixels(r.given, width, height, state.boxFormat, state.normalized));
  }

  function showScene(index) {
    const entry = state.data.scenes[index];
    if (!entry) return;
    state.entry = entry;
    state.selected = -1;
    state.drag = null;
    const named = entry.label !== `line ${entry.line}`;
    $("scene-title").textContent = named ? `line ${entry.line}: ${entry.label}` : `line ${entry.line}`;
    if (state.photoUrl) URL.revokeObjectURL(state.photoUrl);
    state.photoUrl = null;
    if (entry.scene && !entry.error) {
      fitView(entry);
      if (entry.photo) loadPhoto(entry);
      if (!entry.doubts) loadDoubts(entry);
    }
    history.replaceState(null, "", `#line-${entry.line}`);
    replan();
  }

  async function loadDoubts(entry) {
    const response = await fetch(`doubts/${entry.line}`);
    entry.doubts = response.ok ? await response.json() : {};
    if (state.entry === entry) replan();
  }

  async function loadPhoto(entry) {
    const response = await fetch(`photo/${entry.line}`);
    if (state.entry !== entry) return;
    if (!response.ok) {
      entry.photo_error = await response.text();
      replan();
      return;
    }
    state.photoUrl = URL.createObjectURL(await response.blob());
    if (state.entry === entry) replan();
  }

  // The view holds the image and the people near it, with a margin for the crops' padding; a
  // box far outside (or infinite) would shrink the image to nothing, so the view stops at a
  // quarter of the image beyond each edge.
  function fitView(entry) {
    const {width, height} = entry.scene;
    let [x1, y1, x2, y2] = [0, 0, width, height];
    for (const b of pixelBoxes(entry, rowsOf(entry))) {
      const [a, c, bb, d] = ordered(...b.map(Math.fround));
      if (![a, c, bb, d].every(Number.isFinite)) continue;
      x1 = Math.min(x1, Math.max(a, -width / 4));
      y1 = Math.min(y1, Math.max(c, -height / 4));
      x2 = Math.max(x2, Math.min(bb, width * 1.25));
      y2 = Math.max(y2, Math.min(d, height * 1.25));
    }
    const margin = 0.03 * Math.max(x2 - x1, y2 - y1);
    state.view = [x1 - margin, y1 - margin, x2 - x1 + 2 * margin, y2 - y1 + 2 * margin];
  }

  // ----- planning and drawing

  function replan() {
    const entry = state.entry;
    const message = [];
    if (!entry) return;
    if (entry.error) {
      clearPlan(`line ${entry.line}: ${entry.error}`);
      return;
    }
    const started = performance.now();
    const {values, problems} = inputSettings();
    const own = sceneSettings(entry.scene);
    for (const row of document.querySelectorAll("#settings .setting")) {
      row.classList.toggle("overridden", row.dataset.setting in own);
    }
    if (problems.length) {
      clearPlan(problems.join("\n"));
      return;
    }
    const settings = {...values, ...own};
    const rows = rowsOf(entry);
    const {width, height} = entry.scene;
    const boxes = pixelBoxes(entry, rows);
    let crops;
    try {
      crops = plan(boxes, width, height, settings);
    } catch (e) {
      clearPlan(String(e.message || e));
      return;
    }
    const planned = performance.now();
    const {members, left_out: leftOut} = frame(boxes, crops, width, height);
    state.plan = {boxes, crops, members, leftOut, settings: values};
    if (entry.photo_error) message.push(`photo: ${entry.photo_error}`);
    $("message").textContent = message.join("\n");
    // What kavrelin plan would warn about, for the file's boxes read the chosen way.
    const way = state.boxFormat + (state.normalized ? " normalized" : "");
    $("doubts").textContent = ((entry.doubts && entry.doubts[way]) || []).map((d) => `warning: ${d}`).join("\n");
    draw(entry);
    listPlan();
    writeExports();
    const drawn = performance.now();
    $("status").textContent = `${boxes.length} people, ${crops.length} crops · planned in ` +
      `${(planned - started).toFixed(2)} ms, drawn in ${(drawn - planned).toFixed(2)} ms`;
  }

  function clearPlan(text) {
    state.plan = null;
    $("doubts").textContent = "";
    $("message").textContent = text;
    $("picture").replaceChildren();
    $("crops").replaceChildren();
    $("left-out").replaceChildren();
    $("crop-count").textContent = "";
    $("left-out-count").textContent = "";
    writeExports();
    $("status").textContent = "not planned";
  }

  const colour = (k) => state.data.palette[k % state.data.palette.length];
  const finite = (r) => r.every(Number.isFinite);
  const normal = ([x1, y1, x2, y2]) => [Math.min(x1, x2), Math.min(y1, y2), Math.max(x1, x2), Math.max(y1, y2)];

  function el(name, attributes, text) {
    const node = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attributes)) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function rect(r, attributes) {
    const [x1, y1, x2, y2] = normal(r);
    return el("rect", {x: x1, y: y1, width: x2 - x1, height: y2 - y1, ...attributes});
  }

  // Screen pixels per image pixel.
  function scale() {
    const svg = $("picture");
    const [, , vw, vh] = state.view;
    return Math.min(svg.clientWidth / vw, svg.clientHeight / vh) || 1;
  }

  function draw(entry) {
    const svg = $("picture");
    const {width, height} = entry.scene;
    const {boxes, crops, members, leftOut} = state.plan;
    const px = 1 / scale();
    svg.setAttribute("viewBox", state.view.join(" "));
    const nodes = [];
    if (state.photoUrl) {
      nodes.push(el("image", {x: 0, y: 0, width, height, href: state.photoUrl, preserveAspectRatio: "none"}));
    } else {
      nodes.push(rect([0, 0, width, height], {fill: "#e9ebee"}));
    }
    nodes.push(rect([0, 0, width, height], {class: "frame"}));
    const firstCrop = new Map();
    const cropsOf = new Map();
    members.forEach((m, k) => m.forEach((i) => {
      if (!firstCrop.has(i)) firstCrop.set(i, k);
      cropsOf.set(i, [...(cropsOf.get(i) || []), k + 1]);
    }));
    const reasons = new Map(leftOut.map((o) => [o.index, o.reason]));
    boxes.forEach((b, i) => {
      const box = b.map(Math.fround);
      if (!finite(box)) return;
      const out = reasons.has(i);
      const c = out ? state.data.left_out_colour : colour(firstCrop.get(i));
      const node = rect(box, {
        class: `person${out ? " left-out" : ""}${i === state.selected ? " selected" : ""}`,
        fill: c, "fill-opacity": out ? 0.15 : 0.25, stroke: c, "data-person": i,
      });
      node.append(el("title", {}, out ? `person ${i}: ${reasons.get(i)}` : `person ${i} in crop ${cropsOf.get(i).join(", ")}`));
      nodes.push(node);
    });
    crops.forEach((crop, k) => {
      if (!finite(crop)) return;
      nodes.push(rect(crop, {class: "crop", stroke: colour(k), "data-crop": k + 1, "data-box": crop.join(" ")}));
    });
    // Labels last, so that no outline crosses them: each crop's number at a corner of it, the
    // first corner where it covers no label placed before; each person's number where the box
    // is tall enough on screen to hold it.
    const cropFont = 13 * px;
    const placed = [];
    const clear = (r) => placed.every((q) => r[2] <= q[0] || q[2] <= r[0] || r[3] <= q[1] || q[3] <= r[1]);
    crops.forEach((crop, k) => {
      if (!finite(crop)) return;
      const [x1, y1, x2, y2] = normal(crop);
      const text = `crop ${k + 1}`;
      const w = (text.length * 0.6 + 0.6) * cropFont;
      const h = 1.35 * cropFont;
      const spots = [[x1, y1 - h], [x1, y1], [x2 - w, y1 - h], [x1, y2], [x2 - w, y2], [x1, y2 - h]]
        .map(([x, y]) => [x, y, x + w, y + h]);
      const spot = spots.find(clear) || spots[1];
      placed.push(spot);
      nodes.push(el("rect", {x: spot[0], y: spot[1], width: w, height: h, fill: colour(k)}));
      nodes.push(el("text", {x: spot[0] + 0.3 * cropFont, y: spot[1] + 1.02 * cropFont, "font-size": cropFont, fill: "#fff"}, text));
    });
    if ($("show-numbers").checked) {
      const font = 10 * px;
      boxes.forEach((b, i) => {
        const box = normal(b.map(Math.fround));
        const wide = (String(i).length * 0.6 + 0.4) * font;
        if (!finite(box) || box[3] - box[1] < 1.6 * font || box[2] - box[0] < wide) return;
        const c = reasons.has(i) ? state.data.left_out_colour : colour(firstCrop.get(i));
        nodes.push(el("text", {x: box[0] + 0.2 * font, y: box[1] + font, "font-size": font, fill: "#fff",
                               stroke: c, "stroke-width": 2.5 * px, "paint-order": "stroke"}, String(i)));
      });
    }
    if (state.selected >= 0 && state.selected < boxes.length) {
      const [x1, y1, x2, y2] = normal(boxes[state.selected].map(Math.fround));
      const h = 3 * px;
      for (const [x, y] of [[x1, y1], [x2, y1], [x1, y2], [x2, y2]]) {
        nodes.push(el("rect", {class: "handle", x: x - h, y: y - h, width: 2 * h, height: 2 * h}));
      }
    }
    if (state.drag && state.drag.kind === "add" && state.drag.box) {
      nodes.push(rect(state.drag.box, {class: "drawing"}));
    }
    svg.replaceChildren(...nodes);
  }

  function listPlan() {
    const {crops, members, leftOut} = state.plan;
    const {width, height} = state.entry.scene;
    $("crop-count").textContent = `(${crops.length})`;
    $("left-out-count").textContent = `(${leftOut.length})`;
    $("crops").replaceChildren(...crops.map((crop, k) => {
      const li = document.createElement("li");
      li.style.borderLeftColor = colour(k);
      const [x1, y1, x2, y2] = pixelRect(crop, width, height);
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

  // ----- export

  // A number as Python reads it back to the same double.
  const numberText = (v) => (Number.isFinite(v) ? String(v) : Number.isNaN(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity");

  function writeExports() {
    const {values, problems} = inputSettings();
    const d = state.data.defaults;
    const parts = ["kavrelin", "plan", shellWord(state.data.file)];
    if (state.boxFormat !== "xyxy") parts.push("--box-format", state.boxFormat);
    if (state.normalized) parts.push("--normalized");
    const config = {};
    for (const name of SETTING_NAMES) {
      const value = values[name];
      if (value === undefined) continue;
      if (name === "max_crop_size" || name === "padding") {
        if (value !== d[name]) parts.push(`--${name.replaceAll("_", "-")}`, String(value));
        continue;
      }
      config[name] = value;
      const same = name === "enable_aspect_ratio_fix" ? value === d[name] : Math.fround(value) === d[name];
      if (!same) parts.push("--set", `${name}=${name === "enable_aspect_ratio_fix" ? value : numberText(value)}`);
    }
    $("export-cli").value = problems.length ? problems.join("\n") : parts.join(" ");
    $("export-config").value = problems.length ? "" : JSON.stringify(config, null, 1).replace(/\n\s*/g, " ");
    $("export-scene").value = sceneLine();
  }

  function shellWord(text) {
    return /^[\w@%+=:,./-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`;
  }

  // The scene as the file has it, with the boxes as edited, in the chosen format.
  function sceneLine() {
    const entry = state.entry;
    if (!entry || !entry.scene || entry.error) return "";
    const edited = state.edits.get(entry.line);
    if (!edited) return JSON.stringify(entry.scene);
    const {width, height} = entry.scene;
    const boxes = edited.rows.map((r) => {
      if (r.px === null) return r.given;
      const values = fromPixels(r.px, width, height, state.boxFormat, state.normalized);
      // A score and a class after the four numbers stay with the box.
      return [...values, ...(r.given ? r.given.slice(4) : [])];
    });
    return JSON.stringify({...entry.scene, boxes});
  }

  // ----- editing boxes

  function editable(entry) {
    let edited = state.edits.get(entry.line);
    if (!edited) {
      edited = {rows: rowsOf(entry).map((r) => ({...r})), history: []};
      state.edits.set(entry.line, edited);
    }
    return edited;
  }

  // Keeps the rows as they are before a change, for undo.
  function remember(entry) {
    const edited = editable(entry);
    edited.history.push(edited.rows.map((r) => ({...r})));
    if (edited.history.length > 200) edited.history.shift();
    return edited;
  }

  function imagePoint(event) {
    const svg = $("picture");
    const p = new DOMPoint(event.clientX, event.clientY).matrixTransform(svg.getScreenCTM().inverse());
    return [p.x, p.y];
  }

  // What a press at p grabs: the selected box first, then the smallest box that holds p, then
  // one whose edge p is near; near an edge it resizes, inside it moves, elsewhere a new box is
  // drawn.
  function grab(p) {
    const boxes = state.plan ? state.plan.boxes.map((b) => normal(b.map(Math.fround))) : [];
    const tolerance = HANDLE_PX / scale();
    const holds = ([x1, y1, x2, y2]) => x1 <= p[0] && p[0] <= x2 && y1 <= p[1] && p[1] <= y2;
    const rank = (i) => [i === state.selected ? 0 : 1, holds(boxes[i]) ? 0 : 1,
                         (boxes[i][2] - boxes[i][0]) * (boxes[i][3] - boxes[i][1])];
    const ranks = new Map([...boxes.keys()].map((i) => [i, rank(i)]));
    const order = [...boxes.keys()].filter((i) => finite(boxes[i]));
    order.sort((i, j) => {
      const [a, b] = [ranks.get(i), ranks.get(j)];
      return a[0] - b[0] || a[1] - b[1] || a[2] - b[2] || i - j;
    });
    for (const i of order) {
      const [x1, y1, x2, y2] = boxes[i];
      if (p[0] < x1 - tolerance || p[0] > x2 + tolerance || p[1] < y1 - tolerance || p[1] > y2 + tolerance) continue;
      const edges = {
        left: Math.abs(p[0] - x1) <= tolerance, right: Math.abs(p[0] - x2) <= tolerance,
        top: Math.abs(p[1] - y1) <= tolerance, bottom: Math.abs(p[1] - y2) <= tolerance,
      };
      if (edges.left && edges.right) edges[p[0] < (x1 + x2) / 2 ? "right" : "left"] = false;
      if (edges.top && edges.bottom) edges[p[1] < (y1 + y2) / 2 ? "bottom" : "top"] = false;
      const resizing = edges.left || edges.right || edges.top || edges.bottom;
      return {kind: resizing ? "resize" : "move", index: i, edges, start: p, box: [x1, y1, x2, y2]};
    }
    return {kind: "add", start: p, box: null};
  }

  const CURSORS = {move: "move", add: "crosshair"};
  function cursorFor(g) {
    if (g.kind !== "resize") return CURSORS[g.kind];
    const {left, right, top, bottom} = g.edges;
    if ((left && top) || (right && bottom)) return "nwse-resize";
    if ((right && top) || (left && bottom)) return "nesw-resize";
    return left || right ? "ew-resize" : "ns-resize";
  }

  // The wheel zooms about the pointer; a drag with the middle button, or with Shift held, pans.
  function onWheel(event) {
    if (!state.plan) return;
    event.preventDefault();
    const [px, py] = imagePoint(event);
    const factor = Math.exp(Math.max(-0.5, Math.min(0.5, event.deltaY * 0.002)));
    const [x, y, w, h] = state.view;
    state.view = [px - (px - x) * factor, py - (py - y) * factor, w * factor, h * factor];
    scheduleReplan();
  }

  function onPointerDown(event) {
    if (!state.plan) return;
    const svg = $("picture");
    if (event.button === 1 || (event.button === 0 && event.shiftKey)) {
      svg.setPointerCapture(event.pointerId);
      state.drag = {kind: "pan", pointer: event.pointerId, start: [event.clientX, event.clientY], view: [...state.view]};
      event.preventDefault();
      return;
    }
    if (event.button !== 0) return;
    svg.setPointerCapture(event.pointerId);
    const g = grab(imagePoint(event));
    state.drag = {...g, moved: false, pointer: event.pointerId};
    state.selected = g.kind === "add" ? -1 : g.index;
    event.preventDefault();
    replan();
  }

  function onPointerMove(event) {
    const svg = $("picture");
    const drag = state.drag;
    if (!drag || drag.pointer !== event.pointerId) {
      if (state.plan) svg.style.cursor = cursorFor(grab(imagePoint(event)));
      return;
    }
    if (drag.kind === "pan") {
      const k = 1 / scale();
      const [x, y, w, h] = drag.view;
      state.view = [x - (event.clientX - drag.start[0]) * k, y - (event.clientY - drag.start[1]) * k, w, h];
      scheduleReplan();
      return;
    }
    const p = imagePoint(event);
    const dx = p[0] - drag.start[0];
    const dy = p[1] - drag.start[1];
    if (!drag.moved && Math.hypot(dx, dy) * scale() < 2) return;
    const entry = state.entry;
    if (drag.kind === "add") {
      drag.moved = true;
      drag.box = normal([drag.start[0], drag.start[1], p[0], p[1]].map(Math.round));
      scheduleReplan();
      return;
    }
    if (!drag.moved) {
      remember(entry);
      drag.moved = true;
    }
    let [x1, y1, x2, y2] = drag.box;
    if (drag.kind === "move") {
      [x1, y1, x2, y2] = [x1 + dx, y1 + dy, x2 + dx, y2 + dy];
    } else {
      if (drag.edges.left) x1 += dx;
      if (drag.edges.right) x2 += dx;
      if (drag.edges.top) y1 += dy;
      if (drag.edges.bottom) y2 += dy;
    }
    editable(entry).rows[drag.index] = {...editable(entry).rows[drag.index],
                                        px: normal([x1, y1, x2, y2].map(Math.round))};
    scheduleReplan();
  }

  function onPointerUp(event) {
    const drag = state.drag;
    if (!drag || drag.pointer !== event.pointerId) return;
    state.drag = null;
    if (drag.kind === "add" && drag.moved && drag.box) {
      const [x1, y1, x2, y2] = drag.box;
      if (x2 - x1 >= 2 && y2 - y1 >= 2) {
        const edited = remember(state.entry);
        edited.rows.push({given: null, px: drag.box});
        state.selected = edited.rows.length - 1;
      }
    }
    replan();
  }

  function deleteSelected() {
    if (!state.entry || state.selected < 0) return;
    const edited = remember(state.entry);
    edited.rows.splice(state.selected, 1);
    state.selected = -1;
    replan();
  }

  function undo() {
    const edited = state.entry && state.edits.get(state.entry.line);
    if (!edited || !edited.history.length) return;
    edited.rows = edited.history.pop();
    state.selected = -1;
    replan();
  }

  function revert() {
    if (!state.entry) return;
    state.edits.delete(state.entry.line);
    state.selected = -1;
    replan();
  }

  function onKey(event) {
    const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLTextAreaElement ||
                   event.target instanceof HTMLSelectElement;
    if ((event.key === "Delete" || event.key === "Backspace") && !typing) {
      deleteSelected();
      event.preventDefault();
    } else if (event.key === "Escape") {
      state.drag = null;
      state.selected = -1;
      replan();
    } else if (event.key === "z" && (event.ctrlKey || event.metaKey) && !typing) {
      undo();
      event.preventDefault();
    }
  }

  // ----- start

  async function start() {
    try {
      const response = await fetch("scenes.json");
      if (!response.ok) throw new Error(`scenes.json: ${response.status} ${await response.text()}`);
      state.data = await response.json();
      await ready;
    } catch (e) {
      $("status").textContent = "failed";
      $("message").textContent = String(e.message || e);
      throw e;
    }
    $("file-name").textContent = `${state.data.file} · ${state.data.scenes.length} scenes`;
    buildSettings();
    fillSceneList();
    $("scene-filter").addEventListener("input", fillSceneList);
    $("scene-list").addEventListener("change", (e) => showScene(Number(e.target.value)));
    $("box-format").addEventListener("change", (e) => {
      state.boxFormat = BOX_FORMATS.includes(e.target.value) ? e.target.value : "xyxy";
      if (state.entry && !state.entry.error) fitView(state.entry);
      replan();
    });
    $("normalized").addEventListener("change", (e) => {
      state.normalized = e.target.checked;
      if (state.entry && !state.entry.error) fitView(state.entry);
      replan();
    });
    $("show-numbers").addEventListener("change", replan);
    $("reset").addEventListener("click", () => { resetSettings(); replan(); });
    $("undo").addEventListener("click", undo);
    $("revert").addEventListener("click", revert);
    for (const button of document.querySelectorAll("[data-copy]")) {
      // Where the browser refuses the clipboard, the text is selected for Ctrl+C instead.
      button.addEventListener("click", () => navigator.clipboard.writeText($(button.dataset.copy).value)
        .catch(() => $(button.dataset.copy).select()));
    }
    const svg = $("picture");
    svg.addEventListener("pointerdown", onPointerDown);
    svg.addEventListener("pointermove", onPointerMove);
    svg.addEventListener("pointerup", onPointerUp);
    svg.addEventListener("pointercancel", onPointerUp);
    svg.addEventListener("wheel", onWheel, {passive: false});
    $("fit").addEventListener("click", () => { if (state.entry && !state.entry.error) { fitView(state.entry); replan(); } });
    document.addEventListener("keydown", onKey);
    new ResizeObserver(() => { if (state.plan) scheduleReplan(); }).observe($("stage"));
    const wanted = /^#line-(\d+)$/.exec(location.hash);
    const first = wanted ? state.data.scenes.findIndex((e) => e.line === Number(wanted[1])) : -1;
    if (state.data.scenes.length) {
      showScene(first >= 0 ? first : 0);
      fillSceneList();
    } else {
      $("message").textContent = `${state.data.file} holds no scenes`;
      $("status").textContent = "";
    }
    document.body.dataset.ready = "true";
  }

  start();
})();
