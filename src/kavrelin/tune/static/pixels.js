// The whole-pixel judgement of kavrelin.pixels and kavrelin.planning.frame: a crop at whole
// pixels inside the image, the part of a person box that the image shows, and which people
// each crop frames.

// Why a person box lies wholly inside no crop: kavrelin.planning's reasons.
const NAN_COORDINATE = "has a NaN coordinate";
const OUTSIDE_IMAGE = "lies wholly outside the image";
const IN_NO_SINGLE_CROP = "lies in no single crop";

// Python's min(a, b) and max(a, b): the first unless the second compares below (above) it.
const pyMin = (a, b) => (b < a ? b : a);
const pyMax = (a, b) => (b > a ? b : a);

// Corners in order; an axis with a NaN keeps its edges where they are.
export function ordered(x1, y1, x2, y2) {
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
export function pixelRect(crop, width, height) {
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
export function shownPart(box, width, height) {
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
// boxes as planned (taken as float32, as the engine holds them), crops those the engine planned.
export function frame(boxes, crops, width, height) {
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
