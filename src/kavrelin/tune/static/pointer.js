// What the pointer does on the picture, in image pixels: which box a press takes, the cursor
// over it, a box moved, resized or drawn, and the view fitted, zoomed and panned. A view is
// [x, y, width, height] in image pixels; scale is screen pixels per image pixel.

import {finite, normal} from "./boxes.js";

const HANDLE_PX = 7;  // how near an edge, in screen pixels, a drag resizes

// What a press at p grabs among boxes (corners in order): the selected box first, then the
// smallest box that holds p, then one whose edge p is near; near an edge it resizes, inside it
// moves, elsewhere a new box is drawn.
export function grab(p, boxes, selected, scale) {
  const tolerance = HANDLE_PX / scale;
  const holds = ([x1, y1, x2, y2]) => x1 <= p[0] && p[0] <= x2 && y1 <= p[1] && p[1] <= y2;
  const rank = (i) => [i === selected ? 0 : 1, holds(boxes[i]) ? 0 : 1,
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
export function cursorFor(g) {
  if (g.kind !== "resize") return CURSORS[g.kind];
  const {left, right, top, bottom} = g.edges;
  if ((left && top) || (right && bottom)) return "nwse-resize";
  if ((right && top) || (left && bottom)) return "nesw-resize";
  return left || right ? "ew-resize" : "ns-resize";
}

// The box that a drag (move or resize, from grab) makes of its box, moved by dx, dy: in whole
// pixels, corners in order.
export function draggedBox(drag, dx, dy) {
  let [x1, y1, x2, y2] = drag.box;
  if (drag.kind === "move") {
    [x1, y1, x2, y2] = [x1 + dx, y1 + dy, x2 + dx, y2 + dy];
  } else {
    if (drag.edges.left) x1 += dx;
    if (drag.edges.right) x2 += dx;
    if (drag.edges.top) y1 += dy;
    if (drag.edges.bottom) y2 += dy;
  }
  return normal([x1, y1, x2, y2].map(Math.round));
}

// The box drawn from start to p, in whole pixels.
export const drawnBox = (start, p) => normal([start[0], start[1], p[0], p[1]].map(Math.round));

// The view holds the image and the people near it, with a margin for the crops' padding; a
// box far outside (or infinite) would shrink the image to nothing, so the view stops at a
// quarter of the image beyond each edge.
export function fittedView(width, height, boxes) {
  let [x1, y1, x2, y2] = [0, 0, width, height];
  for (const b of boxes) {
    const [a, c, bb, d] = normal(b.map(Math.fround));
    if (![a, c, bb, d].every(Number.isFinite)) continue;
    x1 = Math.min(x1, Math.max(a, -width / 4));
    y1 = Math.min(y1, Math.max(c, -height / 4));
    x2 = Math.max(x2, Math.min(bb, width * 1.25));
    y2 = Math.max(y2, Math.min(d, height * 1.25));
  }
  const margin = 0.03 * Math.max(x2 - x1, y2 - y1);
  return [x1 - margin, y1 - margin, x2 - x1 + 2 * margin, y2 - y1 + 2 * margin];
}

// The wheel zooms about the pointer at p (image pixels), by a wheel step of deltaY.
export function zoomedView([x, y, w, h], [px, py], deltaY) {
  const factor = Math.exp(Math.max(-0.5, Math.min(0.5, deltaY * 0.002)));
  return [px - (px - x) * factor, py - (py - y) * factor, w * factor, h * factor];
}

// The view of a pan that started at start (screen pixels) on view, now at [clientX, clientY].
export function pannedView([x, y, w, h], start, clientX, clientY, scale) {
  const k = 1 / scale;
  return [x - (clientX - start[0]) * k, y - (clientY - start[1]) * k, w, h];
}
