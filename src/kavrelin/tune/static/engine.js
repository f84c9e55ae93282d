// The engine's JavaScript interface: the C++ planner compiled to WebAssembly (kavrelin.wasm, a
// plain C interface over its memory).
//
// Its results are those of the Python module bit for bit: WebAssembly rounds every float
// operation as the native build does, and the values going in are converted as the module
// converts them, coordinates and Config values to float32 and sizes to int32.

export const CONFIG_FIELDS = ["w_diou", "w_expansion", "crop_count_penalty", "nms_threshold",
                              "enable_aspect_ratio_fix", "target_aspect_ratio"];
// The settings that the engine takes as int32; the Config fields other than the bool are float32.
export const INT_SETTINGS = ["max_crop_size", "padding"];
export const SETTING_NAMES = [...INT_SETTINGS, ...CONFIG_FIELDS];
// The defaults of KavrelinEngine and Config; nms_threshold holds the float32 nearest to 0.3.
export const DEFAULTS = Object.freeze({
  max_crop_size: 1280, padding: 30, w_diou: 10, w_expansion: 5, crop_count_penalty: 50,
  nms_threshold: Math.fround(0.3), enable_aspect_ratio_fix: true, target_aspect_ratio: 1,
});
export const INT32_MIN = -2147483648;
export const INT32_MAX = 2147483647;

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
    if (INT_SETTINGS.includes(name)) out[name] = int32(value, name);
    else if (name === "enable_aspect_ratio_fix") out[name] = bool(value, name);
    else out[name] = float32(value, name);
  }
  return out;
}

// One plan on the instance's exports; see startEngine's plan.
function planOn(engine, boxes, width, height, settings) {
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

// Why a person box lies wholly inside no crop: kavrelin.planning's reasons, in the order that
// the module numbers them.
export const LEFT_OUT_REASONS = Object.freeze(["has a NaN coordinate", "lies wholly outside the image",
                                               "lies in no single crop"]);

// Rows of 4 numbers each, converted to float32 (boxes) or kept as doubles (crops), checked as
// planOn checks the boxes.
function rowsOf(rows, what, many, convert) {
  if (!Array.isArray(rows)) throw new TypeError(`${many} must be an array of ${many}, not ${describe(rows)}`);
  const values = new Float64Array(4 * rows.length);
  rows.forEach((row, i) => {
    if (!Array.isArray(row) || row.length !== 4) {
      throw new TypeError(`${what} ${i} must be an array of 4 numbers [x1, y1, x2, y2], not ${describe(row)}`);
    }
    for (let k = 0; k < 4; k++) values[4 * i + k] = convert(row[k], `${what} ${i}`);
  });
  return values;
}

function float64(value, name) {
  if (typeof value !== "number") throw new TypeError(`${name} must be a number, not ${describe(value)}`);
  return value;
}

// The engine's whole-pixel judgement on the instance's exports; see startEngine's frame.
function frameOn(engine, boxes, crops, width, height) {
  const b = rowsOf(boxes, "box", "boxes", float32);
  const c = rowsOf(crops, "crop", "crops", float64);
  const w = int32(width, "width");
  const h = int32(height, "height");
  const n = boxes.length;
  const m = crops.length;
  // Both buffers are sized before either is written: growing memory detaches the views.
  const boxesAt = engine.kavrelin_input(n);
  const cropsAt = engine.kavrelin_crop_input(m);
  new Float32Array(engine.memory.buffer, boxesAt, 4 * n).set(b);
  new Float64Array(engine.memory.buffer, cropsAt, 4 * m).set(c);
  const length = engine.kavrelin_frame(n, m, w, h);
  const out = new Int32Array(engine.memory.buffer, engine.kavrelin_framing(), length);
  let at = 0;
  const rects = new Array(m);
  const members = new Array(m);
  for (let k = 0; k < m; k++) {
    rects[k] = Array.from(out.subarray(at, at + 4));
    const count = out[at + 4];
    members[k] = Array.from(out.subarray(at + 5, at + 5 + count));
    at += 5 + count;
  }
  const leftOut = new Array(out[at++]);
  for (let j = 0; j < leftOut.length; j++, at += 2) {
    leftOut[j] = {index: out[at], reason: LEFT_OUT_REASONS[out[at + 1]]};
  }
  return {rects, members, left_out: leftOut};
}

// The module instance's exports.
async function instantiate(url) {
  const imports = {
    // Memory growth needs no news here: every call makes its views afresh.
    env: {emscripten_notify_memory_growth() {}},
    // The engine stops only where memory runs out. A build with zig rather than emscripten
    // imports the file calls that its C library's abort message would use: there is no file.
    wasi_snapshot_preview1: {
      proc_exit(code) { throw new Error(`the engine stopped (${code}): out of memory?`); },
      fd_write() { return 8; },  // EBADF
      fd_close() { return 8; },
      fd_seek() { return 8; },
    },
  };
  const source = fetch(url);
  let instance;
  try {
    ({instance} = await WebAssembly.instantiateStreaming(source, imports));
  } catch (e) {
    const response = await source;
    if (!response.ok) throw new Error(`${url}: ${response.status} ${await response.text()}`);
    ({instance} = await WebAssembly.instantiate(await response.arrayBuffer(), imports));
  }
  instance.exports._initialize();
  return instance.exports;
}

// Starts loading the engine from url; returns {ready, plan, frame}. ready settles once it is
// loaded (or cannot be), and until then plan and frame throw.
//
// plan(boxes, width, height, settings) plans the crops of one image: boxes are [x1, y1, x2, y2]
// arrays, width and height int32, and settings may hold max_crop_size, padding and any Config
// field. Returns the crops as [x1, y1, x2, y2] arrays of float32 values, exactly those of
// KavrelinEngine(max_crop_size, padding).cluster_and_crop. Throws TypeError for a value that
// the module would refuse.
//
// frame(boxes, crops, width, height) judges at whole pixels which boxes each crop frames, as
// kavrelin.planning.frame does: boxes as planned (taken as float32, as the engine holds them),
// crops as [x1, y1, x2, y2] numbers (those that plan gave, say). Returns {rects, members,
// left_out}: each crop's pixel rectangle [x1, y1, x2, y2] inside the image, the indices of the
// boxes it frames, and {index, reason} for each box that no crop frames.
export function startEngine(url) {
  let engine = null;
  const ready = instantiate(url).then((exports) => { engine = exports; });
  function loaded() {
    if (engine === null) throw new Error("the engine is not loaded yet: await kavrelin.ready");
    return engine;
  }
  const plan = (boxes, width, height, settings) => planOn(loaded(), boxes, width, height, settings);
  const frame = (boxes, crops, width, height) => frameOn(loaded(), boxes, crops, width, height);
  return {ready, plan, frame};
}
