// The picture: the photo (or a grey rectangle of the image's size), the people in the colour of
// their first crop, the crops with their numbers, and the selected box's handles, as SVG in
// image pixels.

import {finite, normal} from "./boxes.js";

const SVG = "http://www.w3.org/2000/svg";

// The colour of crop k, by the palette of kavrelin draw.
export const cropColour = (palette, k) => palette[k % palette.length];

// Screen pixels per image pixel with view ([x, y, width, height] in image pixels) shown in svg.
export function screenScale(svg, view) {
  const [, , vw, vh] = view;
  return Math.min(svg.clientWidth / vw, svg.clientHeight / vh) || 1;
}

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

// Draws into svg: picture holds width and height (the image's), view, the plan ({boxes, crops,
// members, leftOut}), photoUrl (or null), selected (a box's index or -1), draft (the box being
// drawn, or null), showNumbers, palette and leftOutColour.
export function drawPicture(svg, picture) {
  const {width, height, view, photoUrl, selected, draft, showNumbers, palette, leftOutColour} = picture;
  const {boxes, crops, members, leftOut} = picture.plan;
  const colour = (k) => cropColour(palette, k);
  const px = 1 / screenScale(svg, view);
  svg.setAttribute("viewBox", view.join(" "));
  const nodes = [];
  if (photoUrl) {
    nodes.push(el("image", {x: 0, y: 0, width, height, href: photoUrl, preserveAspectRatio: "none"}));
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
    const c = out ? leftOutColour : colour(firstCrop.get(i));
    const node = rect(box, {
      class: `person${out ? " left-out" : ""}${i === selected ? " selected" : ""}`,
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
  if (showNumbers) {
    const font = 10 * px;
    boxes.forEach((b, i) => {
      const box = normal(b.map(Math.fround));
      const wide = (String(i).length * 0.6 + 0.4) * font;
      if (!finite(box) || box[3] - box[1] < 1.6 * font || box[2] - box[0] < wide) return;
      const c = reasons.has(i) ? leftOutColour : colour(firstCrop.get(i));
      nodes.push(el("text", {x: box[0] + 0.2 * font, y: box[1] + font, "font-size": font, fill: "#fff",
                             stroke: c, "stroke-width": 2.5 * px, "paint-order": "stroke"}, String(i)));
    });
  }
  if (selected >= 0 && selected < boxes.length) {
    const [x1, y1, x2, y2] = normal(boxes[selected].map(Math.fround));
    const h = 3 * px;
    for (const [x, y] of [[x1, y1], [x2, y1], [x1, y2], [x2, y2]]) {
      nodes.push(el("rect", {class: "handle", x: x - h, y: y - h, width: 2 * h, height: 2 * h}));
    }
  }
  if (draft) nodes.push(rect(draft, {class: "drawing"}));
  svg.replaceChildren(...nodes);
}
