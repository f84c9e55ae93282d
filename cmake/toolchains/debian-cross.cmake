# Shared part of the cross toolchains: Debian's cross g++ for KAVRELIN_CROSS_TRIPLE, its libraries
# under /usr/<triple>, and qemu-user running every test program (gtest discovery included).
# The including file sets KAVRELIN_CROSS_TRIPLE, CMAKE_SYSTEM_PROCESSOR and KAVRELIN_QEMU.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KAVRELIN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KAVRELIN_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KAVRELIN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L points the emulator at the target's dynamic loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVRELIN_QEMU} -L /usr/${KAVRELIN_CROSS_TRIPLE})
