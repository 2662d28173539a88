# Cross toolchain of the firmware image: clang emitting x86-64 COFF objects
# (the MinGW-w64 target: the Windows x64 calling convention, Itanium C++
# names), lld-link for the PE32+ image. No C library and no start-up files are
# linked; only the header-only part of MinGW-w64's C++ library is used, for
# the few standard headers the driver may include.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FIRMWARE_TARGET x86_64-w64-windows-gnu)

find_program(CMAKE_CXX_COMPILER NAMES clang++ clang++-14 REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
set(CMAKE_CXX_COMPILER_TARGET ${FIRMWARE_TARGET})
# A freestanding target cannot link a test program; a static library will do.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

file(GLOB FIRMWARE_CXX_INCLUDE LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*/include/c++)
if(FIRMWARE_CXX_INCLUDE)
  list(SORT FIRMWARE_CXX_INCLUDE)
  list(GET FIRMWARE_CXX_INCLUDE -1 FIRMWARE_CXX_INCLUDE)
endif()
if(NOT FIRMWARE_CXX_INCLUDE OR NOT EXISTS ${FIRMWARE_CXX_INCLUDE}/x86_64-w64-mingw32)
  message(FATAL_ERROR "MinGW-w64 C++ headers not found (g++-mingw-w64-x86-64-win32)")
endif()
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${FIRMWARE_CXX_INCLUDE} -isystem ${FIRMWARE_CXX_INCLUDE}/x86_64-w64-mingw32")
