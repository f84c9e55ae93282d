# Builds the engine's sources by hand, as a project that vendors them would: the compiler's
# defaults plus OPTIONS, none of the engine target's flags. The build must either refuse to
# compile with one of the engine's own messages or pass: with kavrelin_scene_hash, give the
# recorded hash of SCENES; with TESTS (test sources, and GTEST the libraries to link), pass the
# exact tests, which see a contraction in any one source file where the scenes may not.
#
#   cmake -DCOMPILER=g++ "-DOPTIONS=-O2|-march=native" -DSOURCE_DIR=... -DWORK_DIR=...
#         -DSCENES=extreme-values.jsonl -DHASH=0x... [-DEMULATOR=qemu-aarch64|-L|/usr/...]
#         -P hand_build.cmake
#   cmake -DCOMPILER=g++ "-DOPTIONS=-O2|-march=native" -DSOURCE_DIR=... -DWORK_DIR=...
#         "-DTESTS=engine/tests/merge_cost_test.cpp|..." "-DGTEST=libgtest_main.a|libgtest.a"
#         -P hand_build.cmake
string(REPLACE "|" ";" options "${OPTIONS}")
file(GLOB engine_sources "${SOURCE_DIR}/engine/*.cpp")
file(MAKE_DIRECTORY "${WORK_DIR}")
if(DEFINED TESTS)
  set(tool "${WORK_DIR}/hand_built_exact_tests")
  string(REPLACE "|" ";" tests "${TESTS}")
  list(TRANSFORM tests PREPEND "${SOURCE_DIR}/")
  string(REPLACE "|" ";" gtest "${GTEST}")
  set(program_sources ${tests})
  set(libraries ${gtest} -pthread)
else()
  set(tool "${WORK_DIR}/hand_built_scene_hash")
  set(program_sources ${SOURCE_DIR}/engine/tools/scene_hash.cpp)
  set(libraries)
endif()
execute_process(
  COMMAND ${COMPILER} -std=c++20 ${options} -I${SOURCE_DIR}/engine -I${SOURCE_DIR}/engine/tests
          ${engine_sources} ${program_sources} ${libraries} -o ${tool}
  RESULT_VARIABLE compiled ERROR_VARIABLE messages OUTPUT_VARIABLE messages)
if(NOT compiled EQUAL 0)
  if(messages MATCHES "must not be compiled with|must be evaluated in float")
    message(STATUS "refused to compile, as it should:\n${messages}")
    return()
  endif()
  message(FATAL_ERROR "the hand build failed for another reason:\n${messages}")
endif()
if(DEFINED TESTS)
  execute_process(COMMAND ${tool} --gtest_brief=1 RESULT_VARIABLE passed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  string(JOIN " " shown_options ${options})
  if(NOT passed EQUAL 0)
    message(FATAL_ERROR "the hand-built engine (${COMPILER} ${shown_options}) fails its exact tests:\n${said}")
  endif()
  message(STATUS "hand build (${COMPILER} ${shown_options}): the exact tests pass")
  return()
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
