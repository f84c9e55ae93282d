// The page's three exports: the kavrelin plan command, the Config as JSON, and the scene line
// as edited.

import {fromPixels} from "./boxes.js";
import {INT_SETTINGS, SETTING_NAMES} from "./engine.js";


// A number as Python reads it back to the same double.
const numberText = (v) => (Number.isFinite(v) ? String(v) : Number.isNaN(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity");

function shellWord(text) {
  return /^[\w@%+=:,./-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`;
}

// `kavrelin plan FILE` with the options whose values (the settings panel's) differ from the
// defaults (scenes.json's).
export function commandLine(file, boxFormat, normalized, values, defaults) {
  const parts = ["kavrelin", "plan", shellWord(file)];
  if (boxFormat !== "xyxy") parts.push("--box-format", boxFormat);
  if (normalized) parts.push("--normalized");
  for (const name of SETTING_NAMES) {
    const value = values[name];
    if (value === undefined) continue;
    if (INT_SETTINGS.includes(name)) {
      if (value !== defaults[name]) parts.push(`--${name.replaceAll("_", "-")}`, String(value));
      continue;
    }
    const same = name === "enable_aspect_ratio_fix" ? value === defaults[name] : Math.fround(value) === defaults[name];
    if (!same) parts.push("--set", `${name}=${name === "enable_aspect_ratio_fix" ? value : numberText(value)}`);
  }
  return parts.join(" ");
}

// The Config fields of values as JSON on one line.
export function configJson(values) {
  const config = {};
  for (const name of SETTING_NAMES) {
    if (values[name] !== undefined && !INT_SETTINGS.includes(name)) config[name] = values[name];
  }
  return JSON.stringify(config, null, 1).replace(/\n\s*/g, " ");
}

// The scene as the file has it, with the boxes as edited (rows, or null where it is not
// edited), in the chosen format; "" for a scene that cannot be planned.
export function sceneLine(entry, rows, boxFormat, normalized) {
  if (!entry || !entry.scene || entry.error) return "";
  if (!rows) return JSON.stringify(entry.scene);
  const {width, height} = entry.scene;
  const boxes = rows.map((r) => {
    if (r.px === null) return r.given;
    const values = fromPixels(r.px, width, height, boxFormat, normalized);
    // A score and a class after the four numbers stay with the box.
    return [...values, ...(r.given ? r.given.slice(4) : [])];
  });
  return JSON.stringify({...entry.scene, boxes});
}
