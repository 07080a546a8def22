# Install rules and packages.
#
# Natively (`cmake --install`, and debian/rules through it): the runtime as
# liborvelin-ndi.so.1 with its header and pkg-config file, orvelin-source and
# orvelin-monitor with their man pages, the monitor's service, and the documents.
# For Windows: one folder with the console, the runtime DLL, the LGPL DLLs it
# loads, both tools and the documents (CPack's ZIP).
#
# The ZIP goes to ORVELIN_DIST_DIR; scripts/package.sh makes it and the .debs.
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

# orvelin-monitor serve as a service: the systemd unit (naming the installed
# program), its settings file in /etc/default and the example alert rules.
set(ORVELIN_SYSTEMD_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system CACHE PATH "where the systemd unit goes")
file(READ ${CMAKE_SOURCE_DIR}/tools/monitor/orvelin-monitor.service ORVELIN_UNIT)
string(REPLACE "/usr/bin/orvelin-monitor" "${CMAKE_INSTALL_FULL_BINDIR}/orvelin-monitor" ORVELIN_UNIT "${ORVELIN_UNIT}")
file(WRITE ${CMAKE_BINARY_DIR}/orvelin-monitor.service "${ORVELIN_UNIT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/monitor/orvelin-monitor.service)
install(FILES ${CMAKE_BINARY_DIR}/orvelin-monitor.service DESTINATION ${ORVELIN_SYSTEMD_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/monitor/orvelin-monitor.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME orvelin-monitor)
install(FILES ${CMAKE_SOURCE_DIR}/tools/monitor/orvelin-alerts.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/orvelin)

# A man page for each tool, made by help2man from its --help and --version and
# the tool's include file (exit status, environment, files, see also). The
# date is SOURCE_DATE_EPOCH's when it is set (as dpkg-buildpackage does).
find_program(HELP2MAN_PROGRAM help2man)
if(HELP2MAN_PROGRAM AND NOT ORVELIN_TSAN)
  set(ORVELIN_MAN_source "send a test picture as an NDI source")
  set(ORVELIN_MAN_monitor "list NDI sources, or watch one and check its stream")
  set(ORVELIN_H2M_source ${CMAKE_SOURCE_DIR}/tools/orvelin-source.h2m)
  set(ORVELIN_H2M_monitor ${CMAKE_SOURCE_DIR}/tools/monitor/orvelin-monitor.h2m)
  set(ORVELIN_MAN_PAGES)
  foreach(tool source monitor)
    set(page ${CMAKE_BINARY_DIR}/man/orvelin-${tool}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 LD_LIBRARY_PATH=$<TARGET_FILE_DIR:ndi_runtime>
              ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr "--include=${ORVELIN_H2M_${tool}}"
              "--name=${ORVELIN_MAN_${tool}}" --output=${page} $<TARGET_FILE:orvelin-${tool}>
      DEPENDS orvelin-${tool} ${ORVELIN_H2M_${tool}}
      COMMENT "man page of orvelin-${tool}")
    list(APPEND ORVELIN_MAN_PAGES ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${ORVELIN_MAN_PAGES})
  install(FILES ${ORVELIN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/THIRD-PARTY.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.tools.md)
# The Debian packages are made from debian/ by dpkg-buildpackage (scripts/package.sh).
