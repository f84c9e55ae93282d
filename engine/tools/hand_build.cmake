# Builds the engine's sources and kavrelin_scene_hash by hand, as a project that vendors them
# would: the compiler's defaults plus OPTIONS, none of the engine target's flags. The build must
# either refuse to compile with one of the engine's own messages or give the recorded hash.
#
#   cmake -DCOMPILER=g++ "-DOPTIONS=-O2|-march=native" -DSOURCE_DIR=... -DWORK_DIR=...
#         -DSCENES=extreme-values.jsonl -DHASH=0x... [-DEMULATOR=qemu-aarch64|-L|/usr/...]
#         -P hand_build.cmake
string(REPLACE "|" ";" options "${OPTIONS}")
file(GLOB engine_sources "${SOURCE_DIR}/engine/*.cpp")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(tool "${WORK_DIR}/hand_built_scene_hash")
execute_process(
  COMMAND ${COMPILER} -std=c++20 ${options} -I${SOURCE_DIR}/engine -I${SOURCE_DIR}/engine/tests
          ${engine_sources} ${SOURCE_DIR}/engine/tools/scene_hash.cpp -o ${tool}
  RESULT_VARIABLE compiled ERROR_VARIABLE messages OUTPUT_VARIABLE messages)
if(NOT compiled EQUAL 0)
  if(messages MATCHES "must not be compiled with|must be evaluated in float")
    message(STATUS "refused to compile, as it should:\n${messages}")
    return()
  endif()
  message(FATAL_ERROR "the hand build failed for another reason:\n${messages}")
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
# The tool's line is passed on with a prefix: the platform script collects the plain
# "scene hash" lines of the project's own builds.
execute_process(COMMAND ${emulator} ${tool} --expect ${HASH} ${SCENES} RESULT_VARIABLE hashed
                OUTPUT_VARIABLE said ERROR_VARIABLE said)
string(JOIN " " shown_options ${options})
message(STATUS "hand build (${COMPILER} ${shown_options}): ${said}")
if(NOT hashed EQUAL 0)
  message(FATAL_ERROR "the hand-built engine (${COMPILER} ${shown_options}) fails (the lines above say how)")
endif()
