#!/usr/bin/env bash
# Runs every test: the engine's C++ tests (CTest), clang-tidy on the engine, the same tests and
# the fuzzer's corpus under AddressSanitizer and UndefinedBehaviorSanitizer, a one-minute fuzzing
# run, the engine's tests built for other CPUs and WebAssembly under emulation
# (scripts/test_platforms.sh), the release (scripts/release.sh: the source archive and the
# manylinux wheels for x86-64 and aarch64, whose scene hashes it checks, aarch64 under qemu), the
# Python tests against the x86-64 wheel installed into a fresh environment, and the
# documentation (scripts/docs.sh).
# KAVRELIN_FUZZ_SECONDS changes the length of the fuzzing run (0 skips it).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# Clang (with clang-tidy and its sanitizer and libFuzzer runtimes) and GoogleTest, from Debian's
# packages.
ensure_native_tools() {
  local missing=()
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  command -v clang-tidy >/dev/null 2>&1 || missing+=(clang-tidy)
  [ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-*.a' 2>/dev/null | head -n 1)" ] ||
    missing+=(libclang-rt-dev)
  [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ ${#missing[@]} -eq 0 ] && return
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${missing[*]} from Debian's packages"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    die "missing ${missing[*]}: install them (Debian: 'sudo apt-get install ${missing[*]}')"
  fi
}

ensure_venv
install_project test
ensure_native_tools
# CMake and Ninja come with the test group; the presets find them on PATH.
export PATH="$VENV/bin:$PATH"

status=0
run() { "$@" || status=1; }

say "engine tests (C++, GCC or the default compiler)"
cmake --preset default >/dev/null
cmake --build --preset default
run ctest --preset default

say "clang-tidy on the engine"
cmake --preset tidy >/dev/null
run cmake --build --preset tidy

say "engine tests and fuzzer corpus under AddressSanitizer and UndefinedBehaviorSanitizer (Clang)"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
run ctest --preset sanitize

fuzz_seconds=${KAVRELIN_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  say "fuzzing the planner for $fuzz_seconds seconds"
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
  fi
fi

say "engine tests on aarch64, riscv64, s390x, i686 and WebAssembly, under emulation"
run bash scripts/test_platforms.sh

say "the module built from the checkout (GCC): scene hashes"
run "$PY" -m pytest -q tests/test_scene_hash.py

say "the release: source archive, and the manylinux wheels built from it alone (scripts/release.sh)"
if bash scripts/release.sh; then
  say "module tests (Python), against the wheel installed into a fresh environment"
  wheel_venv="$ROOT/build/wheel-tests"
  rm -rf "$wheel_venv"
  "$(find_python313)" -m venv "$wheel_venv"
  "$wheel_venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade 'pip>=25.1'
  "$wheel_venv/bin/python" -m pip install --quiet --disable-pip-version-check --only-binary=:all: \
    --group test dist/kavrelin-*-manylinux*_x86_64.whl
  # -P keeps the checkout off the import path: the package and the modules must be the wheel's.
  "$wheel_venv/bin/python" -P -c '
import sys, kavrelin, _kavrelin_backend
for module in (kavrelin, _kavrelin_backend):
    if not module.__file__.startswith(sys.prefix):
        sys.exit(f"{module.__name__} comes from {module.__file__}, not from the wheel")'
  run "$wheel_venv/bin/python" -P -m pytest "$@"
else
  status=1
fi

say "documentation (scripts/docs.sh)"
run bash scripts/docs.sh
exit $status
