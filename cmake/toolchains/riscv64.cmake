# Linux on riscv64 with Debian's g++-riscv64-linux-gnu, tests run by qemu-riscv64.
set(KAVRELIN_CROSS_TRIPLE riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(KAVRELIN_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
