# Cross build of the Windows x86-64 product on Linux with MinGW-w64.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVT_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model: std::thread needs it.
set(CMAKE_C_COMPILER ${QVT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QVT_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QVT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and other built programs run under Wine.
find_program(QVT_WINE wine)
if(QVT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVT_WINE})
endif()

# Every program of the cross build is self-contained: with the posix thread
# model a dynamic link imports libwinpthread-1.dll, which Windows hosts lack.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
