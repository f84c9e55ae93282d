#!/usr/bin/env bash
# Builds the engine and its tests for other CPUs and runs the whole CTest suite there: aarch64,
# riscv64, s390x (big-endian) and i686 with Debian's cross g++ under qemu-user, and WebAssembly
# with Debian's emscripten under node. Every build must give the golden hashes and the hashes of
# the scene files recorded in engine/tools/scene_hashes.txt, and the same ones as this machine's
# own build; a table of them is printed at the end.
#
# KAVRELIN_PLATFORMS picks the platforms (default: "aarch64 riscv64 s390x i686 wasm").
# s390x is built with GCC: Clang 14 emits MDEBR there, which Debian 12's qemu 7.2 emulates wrongly
# (fixed in qemu 8.0.4), and exact tests and hashes would fail under emulation though the engine is
# right.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

platforms=${KAVRELIN_PLATFORMS-aarch64 riscv64 s390x i686 wasm}

# Debian's cross compilers, qemu-user, emscripten and node, and GoogleTest's sources.
ensure_platform_tools() {
  local missing=() platform
  for platform in $platforms; do
    case $platform in
      aarch64 | riscv64 | s390x | i686)
        command -v "$platform-linux-gnu-g++" >/dev/null 2>&1 || missing+=("g++-$platform-linux-gnu")
        ;;
      wasm)
        command -v em++ >/dev/null 2>&1 || missing+=(emscripten)
        command -v node >/dev/null 2>&1 || command -v nodejs >/dev/null 2>&1 || missing+=(nodejs)
        ;;
      *) die "unknown platform '$platform' in KAVRELIN_PLATFORMS" ;;
    esac
  done
  case " $platforms " in
    *" aarch64 "* | *" riscv64 "* | *" s390x "* | *" i686 "*)
      command -v qemu-aarch64 >/dev/null 2>&1 || missing+=(qemu-user) ;;
  esac
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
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

if ! command -v cmake >/dev/null 2>&1 || ! command -v ninja >/dev/null 2>&1; then
  [ -x "$VENV/bin/cmake" ] || { ensure_venv; install_project test; }
  export PATH="$VENV/bin:$PATH"
fi
ensure_platform_tools
# Debian's emscripten runs its JavaScript tools with node and looks for their modules (acorn) in
# Debian's node folder, which a node not built by Debian does not search by itself.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"

# The hash lines that one build's tests print: "golden hash NAME 0x..." and "scene hash FILE 0x...".
collect_hashes() {
  sed -nE 's/^[0-9]+: ((golden|scene) hash [^ ]+ 0x[0-9a-f]+).*/\1/p' "$1"
}

status=0
overall_start=$SECONDS
declare -A hashes
names=(native)

say "hashes of this machine's build (GCC, the default preset)"
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
ctest --preset default -V -R '^(GoldenResults|SceneHash)\.' >build/cpp/hashes.log 2>&1 || status=1
hashes[native]=$(collect_hashes build/cpp/hashes.log | sort)

for platform in $platforms; do
  preset=$platform
  [ "$platform" = wasm ] || preset=cross-$platform
  start=$SECONDS
  say "$platform: building the engine and its tests (preset $preset)"
  if ! cmake --preset "$preset" >"build/$preset.configure.log" 2>&1; then
    tail -n 30 "build/$preset.configure.log"
    status=1
    continue
  fi
  if ! cmake --build --preset "$preset" >"build/$preset.build.log" 2>&1; then
    grep -E 'error|FAILED' -A 5 "build/$preset.build.log" | head -n 60
    status=1
    continue
  fi
  say "$platform: the whole CTest suite under emulation"
  log="build/$preset/ctest.log"
  if ctest --preset "$preset" -V >"$log" 2>&1; then
    grep -E '^[0-9]+% tests passed' "$log"
  else
    grep -E 'tests passed|\*\*\*|Failed|Failure|Not Run' "$log" | head -n 40
    status=1
  fi
  grep -E '^[0-9]+: Test.*\*\*\*Skipped|Skipped\)$' "$log" || true
  hashes[$platform]=$(collect_hashes "$log" | sort)
  names+=("$platform")
  say "$platform: $((SECONDS - start)) s"
done

say "hashes per platform (each must equal this machine's)"
while read -r line; do
  [ -n "$line" ] || continue
  key=${line% *}
  printf '%s\n' "$key"
  for name in "${names[@]}"; do
    value=$(printf '%s\n' "${hashes[$name]}" | awk -v k="$key" '{v=$NF; $NF=""; sub(/ $/, ""); if ($0 == k) print v}')
    mark=""
    if [ "$value" != "${line##* }" ]; then
      mark="  DIFFERS"
      status=1
    fi
    printf '  %-8s %s%s\n' "$name" "${value:-missing}" "$mark"
  done
done <<<"${hashes[native]}"
[ -n "${hashes[native]}" ] || { echo "no hash was printed by this machine's build"; status=1; }

say "other platforms: $((SECONDS - overall_start)) s in all"
exit $status
