#!/usr/bin/env bash
# Runs every test: the lint (ruff check, ruff format --check, clang-format --dry-run and the fault
# planters' rows, each found once), the engine's C++ tests (CTest), clang-tidy on the engine, the
# same tests and the fuzzer's corpus under AddressSanitizer and UndefinedBehaviorSanitizer, a
# one-minute fuzzing run, the engine's tests built for other CPUs and WebAssembly under emulation
# (scripts/test_platforms.sh), the module built with fast-math flags, the documentation
# (scripts/docs.sh), the release (scripts/release.sh: the source archive and the manylinux
# wheels for x86-64 and aarch64, whose scene hashes it checks, aarch64 under qemu), and the
# Python tests against the x86-64 wheel installed into a fresh environment.
# KAVRELIN_FUZZ_SECONDS changes the length of the fuzzing run (0 skips it).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# Clang (with clang-tidy, clang-format and its sanitizer and libFuzzer runtimes) and GoogleTest,
# from Debian's packages.
ensure_native_tools() {
  local missing=()
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  command -v clang-tidy >/dev/null 2>&1 || missing+=(clang-tidy)
  command -v clang-format >/dev/null 2>&1 || missing+=(clang-format)
  [ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-*.a' 2>/dev/null | head -n 1)" ] ||
    missing+=(libclang-rt-dev)
  [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ ${#missing[@]} -eq 0 ] && return
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${missing[*]} from Debian's packages"
    # Another apt-get may hold the lock for a while; wait for it rather than fail.
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
  else
    die "missing ${missing[*]}: install them (Debian: 'sudo apt-get install ${missing[*]}')"
  fi
}

# The tuning page's tests run in Debian's chromium through its chromium-driver, on the engine
# built by emscripten.
ensure_page_tools() {
  local missing=()
  command -v chromium >/dev/null 2>&1 || missing+=(chromium)
  command -v chromedriver >/dev/null 2>&1 || missing+=(chromium-driver)
  command -v em++ >/dev/null 2>&1 || missing+=(emscripten)
  [ ${#missing[@]} -eq 0 ] && return
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${missing[*]} from Debian's packages"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
  else
    say "missing ${missing[*]}: the tuning page's browser tests will skip"
  fi
}

ensure_venv
ensure_page_tools
install_project test
ensure_native_tools
# CMake and Ninja come with the test group; the presets find them on PATH.
export PATH="$VENV/bin:$PATH"

status=0
failed_steps=()
step="setup"
run() { "$@" || { status=1; failed_steps+=("$step"); }; }
# A step that stops the script (a build that fails) still ends it with the overall result.
reported=""
trap 'rc=$?; [ -n "$reported" ] || [ $rc -eq 0 ] || say "test.sh: FAILED: $step (stopped, status $rc)"' EXIT

# Each check runs even when one before it failed, so that one run reports them all.
lint() {
  local failed=0 cpp
  mapfile -t cpp < <(cpp_sources)
  "$RUFF" check "${PYTHON_SOURCES[@]}" || failed=1
  "$RUFF" format --check "${PYTHON_SOURCES[@]}" || failed=1
  "$CLANG_FORMAT" --dry-run -Werror "${cpp[@]}" || failed=1
  # The fault rows are found by their text, which a change of code or of layout can lose.
  "$PY" scripts/mutate_engine.py --check || failed=1
  "$PY" scripts/mutate_python.py --check || failed=1
  "$PY" scripts/mutate_video.py --check || failed=1
  return $failed
}

step="lint"; say "lint: ruff check, ruff format --check, clang-format --dry-run, the fault rows"
ensure_formatters
run lint

step="engine tests"; say "engine tests (C++, GCC or the default compiler)"
cmake --preset default >/dev/null
cmake --build --preset default
run ctest --preset default

step="clang-tidy"; say "clang-tidy on the engine"
cmake --preset tidy >/dev/null
run cmake --build --preset tidy

step="sanitizers"; say "engine tests and fuzzer corpus under AddressSanitizer and UndefinedBehaviorSanitizer (Clang)"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
run ctest --preset sanitize

fuzz_seconds=${KAVRELIN_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  step="fuzzing"; say "fuzzing the planner for $fuzz_seconds seconds"
  mkdir -p build/fuzz-work
  # New inputs go to build/fuzz-work, a crashing one to build/fuzz-crash-*: make it a regression
  # case by copying it into engine/fuzz/regressions.
  if build/sanitize/kavrelin_planner_fuzzer -max_total_time="$fuzz_seconds" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz-crash- \
    build/fuzz-work engine/fuzz/corpus >build/fuzz.log 2>&1; then
    grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' build/fuzz.log
  else
    tail -n 60 build/fuzz.log
    status=1
    failed_steps+=("$step")
  fi
fi

step="other platforms"; say "engine tests on aarch64, riscv64, s390x, i686 and WebAssembly, under emulation"
run bash scripts/test_platforms.sh

step="fast-math build"; say "the module built with fast-math in CXXFLAGS and LDFLAGS: same hashes, control word untouched"
# The build's own flags must win over the user's at compile time, and the link lines must not
# take crtfastmath.o in. Built apart, into build/fast-math-check, and installed into a folder
# that goes first on PYTHONPATH for the two test files.
fast_math_dir="$ROOT/build/fast-math-check"
rm -rf "$fast_math_dir/site"
if CXXFLAGS="-Ofast -ffast-math -funsafe-math-optimizations -ffp-contract=fast" \
  LDFLAGS="-ffast-math" "$PY" -m pip install --quiet --disable-pip-version-check \
  --no-build-isolation --no-deps --target "$fast_math_dir/site" \
  --config-settings=build-dir="$fast_math_dir/build" . >"$ROOT/build/fast-math-check.log" 2>&1; then
  run env PYTHONPATH="$fast_math_dir/site" "$PY" -c \
    'import sys, _kavrelin_backend; assert _kavrelin_backend.__file__.startswith(sys.argv[1])' \
    "$fast_math_dir/site"
  run env PYTHONPATH="$fast_math_dir/site" "$PY" -m pytest -q -p no:cacheprovider \
    tests/test_float_environment.py tests/test_scene_hash.py
else
  tail -n 30 "$ROOT/build/fast-math-check.log"
  status=1; failed_steps+=("$step")
fi
# -Ofast as the last optimisation flag cannot be kept off the link line: configuring must refuse.
if cmake -S . -B build/ofast-check -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE=-Ofast >build/ofast-check.log 2>&1; then
  echo "configuring with -Ofast last was not refused"
  status=1; failed_steps+=("$step")
else
  grep -q "crtfastmath.o" build/ofast-check.log || { tail -n 20 build/ofast-check.log; status=1; failed_steps+=("$step"); }
fi

step="scene hashes"; say "the module built from the checkout (GCC): scene hashes"
run "$PY" -m pytest -q tests/test_scene_hash.py

step="types"; say "the package's types (mypy, strict)"
run "$PY" -m mypy --no-incremental

step="docs"; say "documentation (scripts/docs.sh)"
run bash scripts/docs.sh

step="release"; say "the release: source archive, and the manylinux wheels built from it alone (scripts/release.sh)"
if bash scripts/release.sh; then
  step="pytest"; say "module tests (Python), against the wheel installed into a fresh environment"
  wheel_venv="$ROOT/build/wheel-tests"
  rm -rf "$wheel_venv"
  "$(find_python313)" -m venv "$wheel_venv"
  "$wheel_venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade 'pip>=25.1'
  # The detector tests' runtimes (PyTorch, transformers, ONNX Runtime: some 6 GB, a minute or
  # two from a package cache) go into this environment alone, the one that runs them.
  "$wheel_venv/bin/python" -m pip install --quiet --disable-pip-version-check --only-binary=:all: \
    --group test --group detect-test dist/kavrelin-*-manylinux*_x86_64.whl
  # The detector tests fetch facebook/detr-resnet-50 by name through the hub's client, which reads
  # the HF_HUB_* settings (endpoint, timeouts, transfer) of this environment: they go on to pytest
  # and to every process it starts, unchanged.
  say "the hub's settings passed on: $(compgen -e | grep -E '^(HF_|HUGGINGFACE_)' | tr '\n' ' ')"
  # -P keeps the checkout off the import path: the package and the modules must be the wheel's.
  "$wheel_venv/bin/python" -P -c '
import sys, kavrelin, _kavrelin_backend
for module in (kavrelin, _kavrelin_backend):
    if not module.__file__.startswith(sys.prefix):
        sys.exit(f"{module.__name__} comes from {module.__file__}, not from the wheel")'
  run "$wheel_venv/bin/python" -P -m pytest "$@"
else
  status=1; failed_steps+=("$step")
fi

reported=1
if [ $status -eq 0 ]; then
  say "test.sh: every step passed"
else
  say "test.sh: FAILED: ${failed_steps[*]}"
fi
exit $status
