# 32-bit x86 Linux build on a 64-bit host (needs g++-multilib).
#   cmake -S . -B build-32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
# Debian ships GoogleTest only as 64-bit libraries; build it from its sources.
set(VMPILOT_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
# Google Benchmark has no 32-bit package here.
set(VMPILOT_BENCH OFF CACHE BOOL "" FORCE)
