# Shared set-up of the project's commands, sourced by demo.sh and test.sh: finds Python 3.13,
# makes the virtual environment .venv and installs the project into it. Safe to repeat: an
# existing environment is reused and the build directory keeps the compiled objects.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
VENV="$ROOT/.venv"

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

is_python313() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

find_python313() {
  local candidate
  # .python-version names 3.13, so a version manager's shim resolves python3.13 here.
  for candidate in "${KAVRELIN_PYTHON:-}" python3.13 python3 python; do
    [ -n "$candidate" ] || continue
    if command -v "$candidate" >/dev/null 2>&1 && is_python313 "$candidate"; then
      command -v "$candidate"
      return
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
      if [ -x "$candidate" ] && is_python313 "$candidate"; then
        echo "$candidate"
        return
      fi
    done
  fi
  die "Python 3.13 not found: install it (for example 'pyenv install 3.13') or set KAVRELIN_PYTHON"
}

ensure_venv() {
  if [ ! -x "$VENV/bin/python" ] || ! is_python313 "$VENV/bin/python"; then
    local python
    python=$(find_python313)
    say "making the virtual environment .venv with $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
  fi
  # Dependency groups need pip 25.1 or newer.
  if ! "$VENV/bin/python" -c 'import pip, sys; sys.exit(tuple(map(int, pip.__version__.split(".")[:2])) < (25, 1))' 2>/dev/null; then
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade 'pip>=25.1'
  fi
}

# A digest of everything the installed project is made from.
source_stamp() {
  {
    find pyproject.toml CMakeLists.txt CMakePresets.json engine bindings src -type f \
      -not -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}

# Builds and installs the module and the package; extra groups (test, ...) come along. Nothing
# is done when the sources and groups are those of the last install into .venv.
install_project() {
  local args=()
  local group
  for group in "$@"; do args+=(--group "$group"); done
  # The stamp holds the digest, then the groups installed with it: an install of the same
  # sources with every group asked for now serves.
  # The tuning page's engine goes into the package where emscripten is there to build it.
  if command -v em++ >/dev/null 2>&1; then
    bash "$ROOT/scripts/build_wasm.sh"
  fi
  local stamp installed=()
  stamp=$(source_stamp)
  if [ -f "$VENV/.kavrelin-stamp" ] && [ "$(head -n 1 "$VENV/.kavrelin-stamp")" = "$stamp" ]; then
    mapfile -t installed < <(tail -n +2 "$VENV/.kavrelin-stamp")
    local missing=0
    for group in "$@"; do
      printf '%s\n' "${installed[@]}" | grep -qxF -- "$group" || missing=1
    done
    if [ $missing = 0 ]; then
      say "kavrelin in .venv is up to date"
      return
    fi
  fi
  say "building and installing kavrelin"
  # The build's own requirements go into .venv and the build runs there: an isolated build
  # environment is a new temporary folder each time, which makes CMake compile everything again,
  # where build/ otherwise keeps the compiled objects.
  local requires
  # With them, what a build from a checkout adds (zig, for the tuning page's engine where
  # emscripten has not built it).
  mapfile -t requires < <("$VENV/bin/python" -c 'import tomllib; t = tomllib.load(open("pyproject.toml", "rb")); print("\n".join(t["build-system"]["requires"] + [r for o in t["tool"]["scikit-build"].get("overrides", []) if o.get("if", {}).get("from-sdist") is False for r in o.get("build", {}).get("requires", [])]))')
  "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check "${requires[@]}"
  "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation \
    "${args[@]}" .
  printf '%s\n' "$stamp" "$@" >"$VENV/.kavrelin-stamp"
}

PY="$VENV/bin/python"

# The sources that the formatters keep: Python in src/, tests/ and scripts/ (ruff), C++ in engine/
# and bindings/ (clang-format).
PYTHON_SOURCES=(src tests scripts)
cpp_sources() {
  find engine bindings -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | LC_ALL=C sort
}

# The formatters: ruff from the test group (pyproject.toml pins its minor version, whose format
# it keeps) and Debian's clang-format 14 (another major version formats otherwise). Sets RUFF and
# CLANG_FORMAT.
CLANG_FORMAT_MAJOR=14
ensure_formatters() {
  # Quick when the group is there already; it brings ruff into the pinned range when not.
  "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --group test
  RUFF="$VENV/bin/ruff"
  local candidate
  CLANG_FORMAT=""
  for candidate in "clang-format-$CLANG_FORMAT_MAJOR" clang-format; do
    if command -v "$candidate" >/dev/null 2>&1 &&
      "$candidate" --version | grep -qE "version $CLANG_FORMAT_MAJOR\."; then
      CLANG_FORMAT=$(command -v "$candidate")
      break
    fi
  done
  [ -n "$CLANG_FORMAT" ] ||
    die "clang-format $CLANG_FORMAT_MAJOR not found: install it (Debian 12: 'sudo apt-get install clang-format')"
}
