// The settings panel: a slider and a number box for max_crop_size, padding and each Config
// field (a checkbox for enable_aspect_ratio_fix), read back as the values of one plan.

import {coordinate} from "./boxes.js";
import {INT32_MAX, INT32_MIN, INT_SETTINGS, SETTING_NAMES} from "./engine.js";

// Slider ranges; the number beside each takes any value.
const RANGES = {
  max_crop_size: [32, 4096, 1], padding: [0, 400, 1], w_diou: [0, 50, 0.1], w_expansion: [0, 50, 0.1],
  crop_count_penalty: [0, 500, 1], nms_threshold: [0, 1, 0.01], target_aspect_ratio: [0.25, 4, 0.01],
};

// Fills the panel with the inputs at their defaults (scenes.json's defaults and default_texts);
// onChange is called on every change.
export function buildSettings(panel, data, onChange) {
  for (const name of SETTING_NAMES) {
    if (name === "enable_aspect_ratio_fix") {
      const label = document.createElement("label");
      label.className = "check";
      label.innerHTML = `<input type="checkbox" name="${name}"> ${name}`;
      panel.append(label);
      label.querySelector("input").addEventListener("change", onChange);
      continue;
    }
    const [min, max, step] = RANGES[name];
    const row = document.createElement("div");
    row.className = "setting";
    row.dataset.setting = name;
    row.innerHTML = `<label for="setting-${name}">${name}</label>` +
      `<input type="range" min="${min}" max="${max}" step="${step}" aria-label="${name} slider">` +
      `<input type="number" id="setting-${name}" name="${name}" step="${INT_SETTINGS.includes(name) ? 1 : "any"}">`;
    panel.append(row);
    const [slider, number] = row.querySelectorAll("input");
    slider.addEventListener("input", () => { number.value = slider.value; onChange(); });
    number.addEventListener("input", () => { if (number.value !== "") slider.value = number.value; onChange(); });
  }
  resetSettings(panel, data);
}

export function resetSettings(panel, data) {
  for (const name of SETTING_NAMES) {
    const input = panel.querySelector(`input[name=${name}]`);
    if (name === "enable_aspect_ratio_fix") {
      input.checked = data.defaults[name];
      continue;
    }
    input.value = INT_SETTINGS.includes(name) ? String(data.defaults[name]) : data.default_texts[name];
    input.previousElementSibling.value = input.value;
  }
}

// The inputs' values: {values, problems}; a value that cannot be planned is a problem, and its
// row is marked.
export function inputSettings(panel) {
  const values = {};
  const problems = [];
  for (const name of SETTING_NAMES) {
    const input = panel.querySelector(`input[name=${name}]`);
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

// Marks the inputs that a scene's own settings replace.
export function markOverridden(panel, own) {
  for (const row of panel.querySelectorAll(".setting")) {
    row.classList.toggle("overridden", row.dataset.setting in own);
  }
}

// The scene's own settings, which take precedence over the inputs as in kavrelin plan.
export function sceneSettings(scene) {
  const own = {};
  if ("max_crop_size" in scene) own.max_crop_size = scene.max_crop_size;
  if ("padding" in scene) own.padding = scene.padding;
  if (scene.config && typeof scene.config === "object") {
    for (const [k, v] of Object.entries(scene.config)) own[k] = coordinate(v);
  }
  return own;
}
