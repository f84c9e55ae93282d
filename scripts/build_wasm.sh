#!/usr/bin/env bash
# Builds the engine as WebAssembly for the tuning page (`kavrelin tune`) with Debian's emscripten,
# as the wasm preset does, and puts it into the package: src/kavrelin/tune/static/kavrelin.wasm.
# The file is not kept in git; scripts/setup.sh runs this before every install where emscripten
# is there, and the release builds it. A rebuild compiles only what changed.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

target=src/kavrelin/tune/static/kavrelin.wasm
command -v em++ >/dev/null 2>&1 ||
  die "em++ not found: install emscripten (Debian: 'sudo apt-get install emscripten')"
if ! command -v cmake >/dev/null 2>&1 || ! command -v ninja >/dev/null 2>&1; then
  [ -x "$VENV/bin/cmake" ] || { ensure_venv; "$VENV/bin/python" -m pip install --quiet cmake ninja; }
  export PATH="$VENV/bin:$PATH"
fi
# Debian's emscripten runs its tools with node and finds their modules in Debian's node folder.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"

build=build/wasm-page
mkdir -p build
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/wasm.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKAVRELIN_WARNING_IS_ERROR=ON >"$build.configure.log" 2>&1 ||
    { tail -n 30 "$build.configure.log"; die "configuring the WebAssembly build failed"; }
fi
cmake --build "$build" --target kavrelin_wasm >"$build.log" 2>&1 ||
  { grep -E 'error|FAILED' -A 5 "$build.log" | head -n 60; die "building the WebAssembly engine failed"; }
# Copied only when it changed, so that an unchanged engine leaves the installed package as it is.
if ! cmp -s "$build/kavrelin.wasm" "$target"; then
  mkdir -p "$(dirname "$target")"
  cp "$build/kavrelin.wasm" "$target"
  say "built $target ($(wc -c <"$target") bytes)"
fi
