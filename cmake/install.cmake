# Install rules and packages (included last from the top CMakeLists.txt, once
# every subsystem's targets exist).
#
#   cmake --install BUILD --prefix P       installs the programs into P
#   cpack --config BUILD/CPackConfig.cmake  builds the package of the side:
#                                          a .deb natively, a .zip for Windows
#
# Linux (GNUInstallDirs):
#   bin/            q4server q4edit q4echo q4ping
#   LIBDIR/q4/      libq4sock.so, the echo engine libq4dll.so and the shared
#                   layers they need (libq4winsock.so, libq4fault.so): a
#                   private folder, since nothing outside this package links
#                   them; every program and library finds them through a
#                   RUNPATH relative to $ORIGIN, so the tree works wherever it
#                   is unpacked and the dynamic linker's cache never needs them
#   lib/systemd/system/q4server.service, q4server@.service
#   share/q4/CONFIG.DBF        the pristine sample configuration file
#   share/man/man1, man8       the manual pages, compressed
#   share/doc/q4/              README.md, changelog.gz and copyright
#   etc/q4/CONFIG.DBF          the configuration the unit reads, a copy of the
#                              sample; /etc itself when the prefix is /usr
# Windows: one folder holding Q4SERVER.EXE, Q4SOCK.DLL, Q4DLL.DLL,
# Q4EDIT.EXE, Q4PING.EXE, CONFIG.DBF, README.txt and LICENSE.txt; the
# binaries link the C and C++ run-time statically
# (cmake/toolchain-mingw.cmake), so nothing else is needed. They are
# installed stripped; their debug information stays in the build folder
# beside the built binaries (bin/NAME.debug), named by a debug link in each.
#
# tests/install checks the installed tree against tests/install/*.files.
include(GNUInstallDirs)

set(Q4_VERSION ${PROJECT_VERSION})
set(Q4_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 that runs the build's generators")
set(Q4_SERVICE_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/q4/CONFIG.DBF
    CACHE STRING "Configuration file the q4server.service unit passes to q4server")
# The folder of the private libraries, relative to the prefix.
set(Q4_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/q4)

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
  # Each is installed stripped, after its debug information has been copied
  # out into NAME.debug beside the built binary; the debug link names that
  # file (with its checksum), so a debugger given the build folder finds it.
  foreach(t q4server q4sock q4dll q4edit q4ping)
    install(PROGRAMS $<TARGET_FILE:${t}> DESTINATION .)
    install(CODE "
      set(built \"$<TARGET_FILE:${t}>\")
      set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:${t}>\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${built}\" \"\${built}.debug\"
                      COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"--add-gnu-debuglink=\${built}.debug\"
                              \"\${installed}\" COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
  install(FILES ${q4_sample} DESTINATION .)
  # Text files for Windows readers, with Windows line ends.
  configure_file(${CMAKE_SOURCE_DIR}/docs/zip/README.txt.in ${CMAKE_BINARY_DIR}/share/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/share/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/share/README.txt ${CMAKE_BINARY_DIR}/share/LICENSE.txt
          DESTINATION .)
else()
  # Programs look in the private library folder; libraries in their own
  # folder (a RUNPATH is not inherited by the libraries a program loads).
  file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${Q4_PRIVATE_LIBDIR})
  set_target_properties(${q4_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  set_target_properties(${q4_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${q4_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS ${q4_libraries} LIBRARY DESTINATION ${Q4_PRIVATE_LIBDIR})
  # A stripped install (cpack, `cmake --install --strip`) also drops the
  # compilers' .comment sections, as Debian's dh_strip does.
  foreach(t ${q4_programs} ${q4_libraries})
    if(t IN_LIST q4_programs)
      set(t_dir ${CMAKE_INSTALL_BINDIR})
    else()
      set(t_dir ${Q4_PRIVATE_LIBDIR})
    endif()
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${t_dir}/$<TARGET_FILE_NAME:${t}>\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endforeach()
  install(FILES ${q4_sample} DESTINATION ${CMAKE_INSTALL_DATADIR}/q4)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

  # The administrator's configuration: a copy of the sample under the system
  # configuration folder, which the package marks a conffile (dpkg keeps the
  # administrator's edits on upgrade and removes the file on purge). The
  # folder is chosen when installing, as GNUInstallDirs chooses it: /etc for
  # the prefix /usr (DESTDIR before it, as cpack installs), PREFIX/etc
  # otherwise, so that a `cmake --install --prefix` tree stays inside its
  # prefix.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(etc /etc)
    else()
      set(etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
    endif()
    file(INSTALL DESTINATION \"\${etc}/q4\" TYPE FILE FILES \"${q4_sample}\")")

  # The changelog's first entry is the version being built: a version
  # without its entry would ship the last one's notes as its own.
  file(STRINGS ${CMAKE_SOURCE_DIR}/docs/changelog q4_changelog_top LIMIT_COUNT 1)
  if(NOT q4_changelog_top MATCHES "^q4 \\(${Q4_VERSION}\\) ")
    message(SEND_ERROR "docs/changelog begins with '${q4_changelog_top}': add an entry "
                       "for the project version ${Q4_VERSION} first")
  endif()

  # Manual pages and the changelog, compressed as Debian wants them: gzip -9n
  # (no name or time stamp inside, so that the same page gives the same bytes).
  # Each page's footer names the project version ("q4 X.Y.Z" in its .TH
  # line), whatever the page in docs/man says.
  set(q4_pages q4server.8 q4edit.1 q4echo.1 q4ping.1)
  set(q4_compressed "")
  foreach(page ${q4_pages} changelog)
    if(page STREQUAL changelog)
      set(source ${CMAKE_SOURCE_DIR}/docs/changelog)
      set(out ${CMAKE_BINARY_DIR}/share/doc/changelog.gz)
    else()
      string(REGEX MATCH "[0-9]$" section ${page})
      file(READ ${CMAKE_SOURCE_DIR}/docs/man/${page} text)
      string(REGEX REPLACE "(\n\\.TH [^\n]*)\"q4 [^\"]*\"" "\\1\"q4 ${Q4_VERSION}\"" text "${text}")
      set(source ${CMAKE_BINARY_DIR}/share/man-pages/${page})
      file(WRITE ${source}.new "${text}")
      configure_file(${source}.new ${source} COPYONLY)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page})
      set(out ${CMAKE_BINARY_DIR}/share/man/man${section}/${page}.gz)
      install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endif()
    get_filename_component(out_dir ${out} DIRECTORY)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND gzip -9n -c ${source} > ${out}
      DEPENDS ${source}
      COMMENT "Compressing ${page}")
    list(APPEND q4_compressed ${out})
  endforeach()
  add_custom_target(q4_compressed_docs ALL DEPENDS ${q4_compressed})
  install(FILES ${CMAKE_BINARY_DIR}/share/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The service units name the installed program and the configuration file
  # by their absolute paths: q4server.service runs the server on
  # Q4_SERVICE_CONFIG, the template q4server@NAME.service on NAME.DBF in the
  # same folder.
  set(Q4_SERVICE_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/q4server)
  get_filename_component(Q4_SERVICE_CONFIG_DIR ${Q4_SERVICE_CONFIG} DIRECTORY)
  foreach(unit q4server.service q4server@.service)
    configure_file(${CMAKE_SOURCE_DIR}/server/posix/${unit}.in ${CMAKE_BINARY_DIR}/share/${unit} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/share/${unit} DESTINATION lib/systemd/system)
  endforeach()
endif()

# --- packages ------------------------------------------------------------------
set(CPACK_PACKAGE_NAME q4)
set(CPACK_PACKAGE_VERSION ${Q4_VERSION})
set(CPACK_PACKAGE_VENDOR "Q4 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tollgate database server, transport and configuration editor")
set(CPACK_PACKAGE_DESCRIPTION
    "The host program q4server with the echo engine and the TCP/IP transport\n\
it loads, the configuration editor q4edit, the load client q4ping, and\n\
systemd units that run one server, or one per configuration file, as\n\
unprivileged users.")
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
  # It is installed with DESTDIR (the prefix itself unchanged), so that the
  # configuration file's rule sees the prefix /usr and puts it under /etc.
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${Q4_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION database)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies from the binaries' needs (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Private libraries: no ldconfig trigger. The maintainer scripts manage
  # the units as debhelper's would (deb-systemd-helper, deb-systemd-invoke);
  # the configuration file is a conffile.
  set(q4_deb ${CMAKE_BINARY_DIR}/share/deb)
  file(MAKE_DIRECTORY ${q4_deb})
  file(WRITE ${q4_deb}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/q4/CONFIG.DBF\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${q4_deb}/conffiles)
  foreach(script postinst prerm postrm)
    configure_file(${CMAKE_SOURCE_DIR}/tools/deb/${script}.in ${q4_deb}/${script} @ONLY)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${q4_deb}/${script})
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
