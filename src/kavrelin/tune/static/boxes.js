// The boxes of a scene file: its three formats, read into pixel corners and written back.

export const BOX_FORMATS = ["xyxy", "xywh", "cxcywh"];
const NON_FINITE = {"NaN": NaN, "Infinity": Infinity, "-Infinity": -Infinity};

// A coordinate as kavrelin reads it from a scene: a number, or one of the strings of NaN and
// the infinities that plans are written with.
export const coordinate = (v) => (typeof v === "string" ? NON_FINITE[v] : v);

// kavrelin.boxes._to_pixels: pixel xyxy from a scene's format, in doubles as Python computes.
export function toPixels(row, width, height, format, normalized) {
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
export function fromPixels([x1, y1, x2, y2], width, height, format, normalized) {
  let out;
  if (format === "xywh") out = [x1, y1, x2 - x1, y2 - y1];
  else if (format === "cxcywh") out = [(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1];
  else out = [x1, y1, x2, y2];
  if (normalized) out = [out[0] / width, out[1] / height, out[2] / width, out[3] / height];
  return out;
}

// Corners in order, for drawing and dragging (a NaN goes wherever Math.min puts it).
export const normal = ([x1, y1, x2, y2]) => [Math.min(x1, x2), Math.min(y1, y2), Math.max(x1, x2), Math.max(y1, y2)];
export const finite = (r) => r.every(Number.isFinite);
