# Linux on s390x (big-endian) with Debian's g++-s390x-linux-gnu, tests run by qemu-s390x.
# GCC, not Clang: Clang 14 turns the engine's float x float -> double products into MDEBR, which
# qemu 7.2 (Debian 12's) emulates wrongly: the exact merge-cost tests and every golden and scene
# hash then fail under emulation though the engine is right (the emulator's bug is fixed in qemu
# 8.0.4). GCC squares through LDEBR and MDBR instead, which qemu emulates correctly.
set(KAVRELIN_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KAVRELIN_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
