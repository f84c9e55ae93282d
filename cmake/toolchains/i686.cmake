# Linux on i686 with Debian's g++-i686-linux-gnu, tests run by qemu-i386. The engine's
# CMakeLists adds -msse2 -mfpmath=sse for a 32-bit x86 processor, so no x87 arithmetic is used.
set(KAVRELIN_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KAVRELIN_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
