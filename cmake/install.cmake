# Install rules and packages (included last from the top CMakeLists.txt, once
# every subsystem's targets exist).
#
#   cmake --install BUILD --prefix P       installs the programs into P
#   cpack --config BUILD/CPackConfig.cmake  builds the package of the side:
#                                          a .deb natively, a .zip for Windows
#
# Linux (GNUInstallDirs):
#   bin/            q4server q4edit q4echo q4ping
#   LIBDIR/         libq4sock.so, the echo engine libq4dll.so and the shared
#                   layers they need (libq4winsock.so, libq4fault.so); every
#                   program and library finds them through an RPATH relative
#                   to $ORIGIN, so the tree works wherever it is unpacked
#   lib/systemd/system/q4server.service
#   share/q4/CONFIG.DBF        the sample configuration file
#   share/doc/q4/              README.md and copyright
# Windows: one folder holding Q4SERVER.EXE, Q4SOCK.DLL, Q4DLL.DLL,
# Q4EDIT.EXE, Q4PING.EXE and CONFIG.DBF; the binaries link the C and C++
# run-time statically (cmake/toolchain-mingw.cmake), so nothing else is needed.
#
# tests/install checks the installed tree against tests/install/*.files.
include(GNUInstallDirs)

set(Q4_VERSION ${PROJECT_VERSION})
set(Q4_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 that runs the build's generators")
set(Q4_SERVICE_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/q4/CONFIG.DBF
    CACHE STRING "Configuration file the q4server.service unit passes to q4server")

# The sample configuration file, written by the generator from the sample
# field list.
set(q4_sample ${CMAKE_BINARY_DIR}/share/CONFIG.DBF)
add_custom_command(OUTPUT ${q4_sample}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share
  COMMAND ${Q4_PYTHON} ${CMAKE_SOURCE_DIR}/tools/mkconfig/mkconfig.py
          ${CMAKE_SOURCE_DIR}/tools/mkconfig/server.fields ${q4_sample}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkconfig/mkconfig.py
          ${CMAKE_SOURCE_DIR}/tools/mkconfig/server.fields
  COMMENT "Sample configuration file CONFIG.DBF")
add_custom_target(q4_sample_config ALL DEPENDS ${q4_sample})

set(q4_programs q4server q4edit q4echo q4ping)
set(q4_libraries q4sock q4dll q4winsock q4fault)

if(WIN32)
  # Only the programs' own files: not the import libraries (.dll.a) the DLLs'
  # links leave, and not Q4ECHO.EXE, which the host makes unnecessary.
  foreach(t q4server q4sock q4dll q4edit q4ping)
    install(PROGRAMS $<TARGET_FILE:${t}> DESTINATION .)
  endforeach()
  install(FILES ${q4_sample} DESTINATION .)
else()
  # Programs look in the library folder beside their own; libraries in their
  # own folder (a RUNPATH is not inherited by the libraries a program loads).
  file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${q4_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  set_target_properties(${q4_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${q4_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS ${q4_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${q4_sample} DESTINATION ${CMAKE_INSTALL_DATADIR}/q4)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

  # The service unit names the installed program and the configuration file
  # by their absolute paths.
  set(Q4_SERVICE_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/q4server)
  configure_file(${CMAKE_SOURCE_DIR}/server/posix/q4server.service.in
                 ${CMAKE_BINARY_DIR}/share/q4server.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/share/q4server.service DESTINATION lib/systemd/system)
endif()

# --- packages ------------------------------------------------------------------
set(CPACK_PACKAGE_NAME q4)
set(CPACK_PACKAGE_VERSION ${Q4_VERSION})
set(CPACK_PACKAGE_VENDOR "Q4 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tollgate database server, transport and configuration editor")
set(CPACK_PACKAGE_DESCRIPTION
    "The host program q4server with the echo engine and the TCP/IP transport\n\
it loads, the configuration editor q4edit, the load client q4ping and a\n\
systemd unit that runs the server as an unprivileged user.")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON) # one folder: q4-VERSION-win64
else()
  set(CPACK_GENERATOR DEB)
  set(Q4_PACKAGE_MAINTAINER "Q4 developers <q4-dev@example.org>"
      CACHE STRING "Maintainer field of the Debian package")
  # The package holds the tree as installed with this build's prefix, so that
  # the unit's absolute paths point at the packaged files.
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${Q4_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION database)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies from the binaries' needs (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The libraries sit in the system's library folder: the dynamic linker's
  # cache is refreshed through dpkg's trigger.
  file(WRITE ${CMAKE_BINARY_DIR}/share/deb/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/share/deb/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
