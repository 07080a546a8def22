# Install rules and packages.
#
# Natively (`cmake --install`, and the Debian package made with CPack): the
# runtime as liborvelin-ndi.so.1 with its header and pkg-config file,
# orvelin-source and orvelin-monitor with their man pages, and the documents.
# For Windows: one folder with the console, the runtime DLL, the LGPL DLLs it
# loads, both tools and the documents (CPack's ZIP).
#
# Packages go to ORVELIN_DIST_DIR; scripts/package.sh makes both.
set(ORVELIN_DIST_DIR ${CMAKE_SOURCE_DIR}/build/dist CACHE PATH "where CPack writes the packages")
set(ORVELIN_RELEASE ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
# `install` builds only what is installed (scripts/package.sh builds those
# targets), not every test of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME orvelin)
set(CPACK_PACKAGE_VENDOR "Orvelin developers")
set(CPACK_PACKAGE_VERSION ${ORVELIN_RELEASE})
set(CPACK_PACKAGE_CONTACT "Orvelin developers <orvelin@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test tool for NDI video streams")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_OUTPUT_FILE_PREFIX ${ORVELIN_DIST_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  install(TARGETS orvelin orvelin-source orvelin-monitor RUNTIME DESTINATION .)
  # The runtime DLL; its import library is for building against it, not for the folder.
  install(TARGETS ndi_runtime RUNTIME DESTINATION . ARCHIVE DESTINATION lib COMPONENT sdk EXCLUDE_FROM_ALL)
  install(FILES ${ORVELIN_CRYPTO_DLLS} DESTINATION .)
  install(FILES README.md LICENSE THIRD-PARTY.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME orvelin-${ORVELIN_RELEASE}-win64)
  include(CPack)
  return()
endif()

set(CMAKE_INSTALL_DOCDIR share/doc/orvelin)
include(GNUInstallDirs)
install(TARGETS ndi_runtime LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/ndi/Processing.NDI.Lib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelin)
# The pkg-config file finds the prefix from its own place, so it holds for any
# `cmake --install --prefix` and for a package unpacked anywhere.
file(RELATIVE_PATH ORVELIN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ORVELIN_PC_TO_PREFIX "${ORVELIN_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/orvelin-ndi.pc.in ${CMAKE_BINARY_DIR}/orvelin-ndi.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orvelin-ndi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(TARGETS orvelin-source orvelin-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A man page for each tool, made from its --help by help2man.
find_program(HELP2MAN_PROGRAM help2man)
if(HELP2MAN_PROGRAM AND NOT ORVELIN_TSAN)
  set(ORVELIN_MAN_source "send a test picture as an NDI source")
  set(ORVELIN_MAN_monitor "list NDI sources, or watch one and check its stream")
  set(ORVELIN_MAN_PAGES)
  foreach(tool source monitor)
    set(page ${CMAKE_BINARY_DIR}/man/orvelin-${tool}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr --version-string=${ORVELIN_RELEASE}
              "--name=${ORVELIN_MAN_${tool}}" --output=${page} $<TARGET_FILE:orvelin-${tool}>
      COMMAND gzip -9nf ${page}
      DEPENDS orvelin-${tool}
      COMMENT "man page of orvelin-${tool}")
    list(APPEND ORVELIN_MAN_PAGES ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${ORVELIN_MAN_PAGES})
  install(FILES ${ORVELIN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The documents, with Debian's copyright and changelog under their own names.
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog)
add_custom_target(package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz ${CMAKE_SOURCE_DIR}/cmake/package/copyright
              ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/THIRD-PARTY.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.tools.md)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${ORVELIN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orvelin's own NDI runtime as a shared library (liborvelin-ndi.so.1, with its
header and pkg-config file), the test source orvelin-source, which sends
colour bars with a frame counter, timecode, tone and sync marks, and the
monitor orvelin-monitor, which lists sources or watches one and prints its
events, stream figures and a verdict for scripts.")
# Dependencies from dpkg-shlibdeps; the runtime's shlibs file, and the ldconfig
# trigger (CPack's own postinst and postrm call ldconfig as well).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/package/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
