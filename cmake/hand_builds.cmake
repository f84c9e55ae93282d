# Helpers of the hand-build tests (engine/tests, engine/tools), which compile the engine's sources
# with a compiler's defaults as a project that vendors them would.

# The compilers to build by hand with: the project's own, and natively the other of GCC and Clang
# when it is installed, since each honours a different set of the engine's guards.
function(kavrelin_hand_compilers out)
  set(compilers ${CMAKE_CXX_COMPILER})
  if(NOT CMAKE_CROSSCOMPILING)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      find_program(KAVRELIN_HAND_CLANG NAMES clang++)
      set(other ${KAVRELIN_HAND_CLANG})
    elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      find_program(KAVRELIN_HAND_GCC NAMES g++)
      set(other ${KAVRELIN_HAND_GCC})
    endif()
    if(other)
      list(APPEND compilers ${other})
    endif()
  endif()
  set(${out} ${compilers} PARENT_SCOPE)
endfunction()

# The suffix of a hand-build test's name: none for the project's compiler with its defaults, then
# ".Clang" or ".GCC" for the other compiler and ".ContractFast" for -ffp-contract=fast.
function(kavrelin_hand_build_name out compiler contract)
  set(name "")
  if(NOT compiler STREQUAL CMAKE_CXX_COMPILER)
    get_filename_component(program "${compiler}" NAME)
    if(program MATCHES "clang")
      string(APPEND name ".Clang")
    else()
      string(APPEND name ".GCC")
    endif()
  endif()
  if(contract)
    string(APPEND name ".ContractFast")
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()
