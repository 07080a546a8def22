# The crypto library that signs DNS updates (TSIG): libgcrypt and its
# libgpg-error, as one interface target `crypto_libs`. Natively Debian's
# libgcrypt20-dev; the Windows tree links Debian's libgcrypt-mingw-w64-dev and
# libgpg-error-mingw-w64-dev as DLLs.
add_library(crypto_libs INTERFACE)
if(NOT WIN32)
  find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
  find_library(GCRYPT_LIBRARY gcrypt REQUIRED)
  find_library(GPG_ERROR_LIBRARY gpg-error REQUIRED)
  target_include_directories(crypto_libs SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
  target_link_libraries(crypto_libs INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY})
  return()
endif()
# libgcrypt and libgpg-error are LGPL-2.1: the Windows tree links their import
# libraries, and the DLLs of Debian's MinGW packages (libgcrypt-20.dll,
# libgpg-error-0.dll) go beside every program of bin/ and into the package, so
# a user can replace them.
find_library(MINGW_GCRYPT NAMES libgcrypt.dll.a REQUIRED)
find_library(MINGW_GPG_ERROR NAMES libgpg-error.dll.a REQUIRED)
get_filename_component(MINGW_CRYPTO_LIBDIR ${MINGW_GCRYPT} DIRECTORY)
find_file(MINGW_GCRYPT_DLL libgcrypt-20.dll HINTS ${MINGW_CRYPTO_LIBDIR}/../bin REQUIRED)
find_file(MINGW_GPG_ERROR_DLL libgpg-error-0.dll HINTS ${MINGW_CRYPTO_LIBDIR}/../bin REQUIRED)
set(ORVELIN_CRYPTO_DLLS ${MINGW_GCRYPT_DLL} ${MINGW_GPG_ERROR_DLL} CACHE INTERNAL "the LGPL DLLs shipped beside the runtime")
add_custom_target(crypto_dlls
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ORVELIN_CRYPTO_DLLS} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  COMMENT "libgcrypt and libgpg-error DLLs beside the programs")
add_dependencies(crypto_libs crypto_dlls)
target_link_libraries(crypto_libs INTERFACE ${MINGW_GCRYPT} ${MINGW_GPG_ERROR} ws2_32 advapi32)
