// The boxes as edited on the page, by scene, with each scene's undo history. A row is a box of
// the scene: {given, px}, given the file's row (null for a box added here) and px its pixel
// corners once edited (null while it is as given). Edits live only in the page.

const HISTORY = 200;  // undo steps kept per scene

const copy = (rows) => rows.map((r) => ({...r}));

// A store of edits; entry is a scene of scenes.json (its line names it).
export function makeEdits() {
  const edits = new Map();  // line -> {rows, history}

  // The scene's rows: as edited, else as the file has them.
  function rowsOf(entry) {
    const edited = edits.get(entry.line);
    if (edited) return edited.rows;
    return entry.scene.boxes.map((given) => ({given, px: null}));
  }

  // The scene's edit, made where there is none yet: {rows, history}, rows to change in place.
  function editable(entry) {
    let edited = edits.get(entry.line);
    if (!edited) {
      edited = {rows: copy(rowsOf(entry)), history: []};
      edits.set(entry.line, edited);
    }
    return edited;
  }

  // Keeps the rows as they are before a change, for undo; returns the scene's edit.
  function remember(entry) {
    const edited = editable(entry);
    edited.history.push(copy(edited.rows));
    if (edited.history.length > HISTORY) edited.history.shift();
    return edited;
  }

  // Takes back the last change; false where there is none.
  function undo(entry) {
    const edited = edits.get(entry.line);
    if (!edited || !edited.history.length) return false;
    edited.rows = edited.history.pop();
    return true;
  }

  return {
    rowsOf, editable, remember, undo,
    revert: (entry) => { edits.delete(entry.line); },
    // The scene's rows where it is edited, else null.
    editedRows: (entry) => (edits.has(entry.line) ? edits.get(entry.line).rows : null),
  };
}
