#!/usr/bin/env bash
# Runs every test: the engine's C++ tests through CTest, then the Python tests.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_googletest() {
  local header
  for header in /usr/include/gtest/gtest.h /usr/local/include/gtest/gtest.h; do
    [ -f "$header" ] && return
  done
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing GoogleTest from Debian's packages"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  else
    die "GoogleTest not found: install it (Debian: 'sudo apt-get install libgtest-dev')"
  fi
}

ensure_venv
install_project test
ensure_googletest

status=0
say "engine tests (C++)"
"$VENV/bin/cmake" -S . -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
  -DCMAKE_BUILD_TYPE=Release -DKAVRELIN_BUILD_TESTS=ON -DKAVRELIN_WARNING_IS_ERROR=ON >/dev/null
"$VENV/bin/cmake" --build build/cpp
(cd build/cpp && "$VENV/bin/ctest" --output-on-failure --parallel 2) || status=1

say "module tests (Python)"
"$PY" -m pytest "$@" || status=1
exit $status
