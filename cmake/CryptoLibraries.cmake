# The crypto library that signs DNS updates (TSIG): libgcrypt and its
# libgpg-error, as one interface target `crypto_libs`. Natively Debian's
# libgcrypt20-dev; the Windows tree links Debian's libgcrypt-mingw-w64-dev and
# libgpg-error-mingw-w64-dev statically, so the DLL needs nothing beside it.
add_library(crypto_libs INTERFACE)
if(NOT WIN32)
  find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
  find_library(GCRYPT_LIBRARY gcrypt REQUIRED)
  find_library(GPG_ERROR_LIBRARY gpg-error REQUIRED)
  target_include_directories(crypto_libs SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
  target_link_libraries(crypto_libs INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY})
  return()
endif()
find_library(MINGW_GCRYPT NAMES libgcrypt.a REQUIRED)
find_library(MINGW_GPG_ERROR NAMES libgpg-error.a REQUIRED)
target_link_libraries(crypto_libs INTERFACE ${MINGW_GCRYPT} ${MINGW_GPG_ERROR} ws2_32 advapi32)
