# WebAssembly (wasm32) with Debian's emscripten package; test programs run under node.
# Emscripten 3.1.6 loads its .wasm with fetch() when fetch exists, and node 18 and later have one
# that cannot read a file path: node runs with its fetch switched off.
find_program(KAVRELIN_NODE NAMES nodejs node REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVRELIN_NODE} --no-experimental-fetch)
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
