# The libraries of the picture codec, as one interface target `codec_libs`:
# libjpeg-turbo's TurboJPEG and zlib.
#
# Natively they are Debian's (libturbojpeg0-dev, zlib1g-dev). The Windows tree
# builds libjpeg-turbo once with MinGW-w64 and nasm (SIMD on) from Debian's
# source package, which scripts/setup.sh fetches into build/deps, and links it
# statically; zlib is Debian's libz-mingw-w64-dev, also linked statically.
add_library(codec_libs INTERFACE)
if(NOT WIN32)
  find_path(TURBOJPEG_INCLUDE_DIR turbojpeg.h REQUIRED)
  find_library(TURBOJPEG_LIBRARY turbojpeg REQUIRED)
  find_package(ZLIB REQUIRED)
  target_include_directories(codec_libs SYSTEM INTERFACE ${TURBOJPEG_INCLUDE_DIR})
  target_link_libraries(codec_libs INTERFACE ${TURBOJPEG_LIBRARY} ZLIB::ZLIB)
  return()
endif()

set(ORVELIN_DEPS_DIR ${CMAKE_SOURCE_DIR}/build/deps CACHE PATH "where scripts/setup.sh puts fetched sources")
set(LJT_SOURCE ${ORVELIN_DEPS_DIR}/libjpeg-turbo/src)
if(NOT EXISTS ${LJT_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "libjpeg-turbo's source is not in ${LJT_SOURCE}: run scripts/setup.sh")
endif()
find_program(NASM_PROGRAM nasm REQUIRED)
set(LJT_BUILD ${CMAKE_BINARY_DIR}/third_party/libjpeg-turbo)
set(LJT_LIBRARY ${LJT_BUILD}/libturbojpeg.a)
include(ExternalProject)
# Only the static library and the benchmark program; built once per tree
# (ExternalProject's stamps keep it until the tree is removed).
ExternalProject_Add(libjpeg_turbo_win
  SOURCE_DIR ${LJT_SOURCE}
  BINARY_DIR ${LJT_BUILD}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${LJT_BUILD}/install
    -DCMAKE_ASM_NASM_COMPILER=${NASM_PROGRAM}
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_SIMD=ON -DREQUIRE_SIMD=ON
    -DWITH_JAVA=OFF
    "-DCMAKE_EXE_LINKER_FLAGS=-static -static-libgcc"
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target turbojpeg-static tjbench-static
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${LJT_LIBRARY} ${LJT_BUILD}/tjbench-static.exe
  LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
add_library(turbojpeg_win STATIC IMPORTED GLOBAL)
set_target_properties(turbojpeg_win PROPERTIES IMPORTED_LOCATION ${LJT_LIBRARY})
add_dependencies(turbojpeg_win libjpeg_turbo_win)
# turbojpeg.h is the source's own; it needs nothing the build generates.
target_include_directories(codec_libs SYSTEM INTERFACE ${LJT_SOURCE})
find_library(MINGW_ZLIB NAMES libz.a REQUIRED)
target_link_libraries(codec_libs INTERFACE turbojpeg_win ${MINGW_ZLIB})
add_dependencies(codec_libs libjpeg_turbo_win)
set(LJT_TJBENCH ${LJT_BUILD}/tjbench-static.exe CACHE INTERNAL "libjpeg-turbo's benchmark, Windows build")
