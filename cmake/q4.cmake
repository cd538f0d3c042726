# Helpers shared by every subsystem's CMakeLists.txt.

# Every test runs with the transport's invariant check after each of its
# calls (transport/internal.h, afterCall).
set(Q4_TEST_ENVIRONMENT Q4_NET_CHECK=1)

# q4_test(NAME src... [POSIX] [LIBS lib...] [LABELS label...])
# One GoogleTest executable registered with CTest as one test per case.
#
# In a cross build (Windows binaries run under Wine) each executable is one
# CTest test that runs all its cases in one process, under a wineserver of
# its own: listing the cases would start Wine at build time, and one Wine
# start per case costs more than the case. Tests marked POSIX, and tests that link the fault-injection library
# (which exists only in the POSIX build), are not built for Windows.
function(q4_test name)
  cmake_parse_arguments(T "POSIX" "" "LIBS;LABELS" ${ARGN})
  if(WIN32 AND (T_POSIX OR "q4fault" IN_LIST T_LIBS))
    return()
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Each suite under a wineserver of its own, ended with the suite
    # (tests/windows/own_wineserver.sh).
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/own_wineserver.sh
                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}> --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 120
                                            WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                                            ENVIRONMENT ${Q4_TEST_ENVIRONMENT})
  else()
    # The discovery script flattens a list of labels into separate words, so
    # several labels become one joined label ("echo+threads"); ctest's -L and
    # -LE match labels as regular expressions, so -L threads still finds it.
    string(REPLACE ";" "+" labels "${labels}")
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS "${labels}" TIMEOUT 120 ENVIRONMENT ${Q4_TEST_ENVIRONMENT}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# q4_fuzz_target(NAME SOURCE HARNESS)
# The libFuzzer executable NAME, from SOURCE (its LLVMFuzzerTestOneInput) on
# the harness library HARNESS, built only with -DQ4_FUZZ=ON and clang
# (tools/fuzz.sh); the harness itself runs in every build through a test.
function(q4_fuzz_target name source harness)
  if(NOT Q4_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${harness})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# q4_windows_name(TARGET FILE_NAME [THREADS])
# The Windows build names its binaries in capitals, as they ship
# (Q4PING.EXE, Q4SOCK.DLL); the POSIX build keeps the target's name. THREADS
# links the POSIX build's thread library (on Windows threads come with the
# system).
function(q4_windows_name target file_name)
  cmake_parse_arguments(N "THREADS" "" "" ${ARGN})
  if(WIN32)
    string(REGEX MATCH "^[^.]+" base ${file_name})
    string(REGEX MATCH "\\.[^.]+$" suffix ${file_name})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${base} SUFFIX ${suffix})
  elseif(N_THREADS)
    find_package(Threads REQUIRED)
    target_link_libraries(${target} PRIVATE Threads::Threads)
  endif()
endfunction()

# q4_subdirectories(dir...)
# Adds the named subdirectories in order. Folders are named, not found: one
# that is missing fails the configuration instead of making the build
# silently smaller.
function(q4_subdirectories)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
endfunction()

# q4_export_rows(VAR HEADER)
# The rows of an export list header (transport/q4sock_exports.h,
# engine/q4dll_exports.h), in the header's order: a row MACRO(ordinal, name,
# ...) becomes "name @ordinal" in VAR, a row MACRO(name) becomes "name" (an
# export by name only). Each row is a line of its own, indented, inside the
# list's #define. A change of the header configures the build again.
function(q4_export_rows var header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  # Read whole: a row's line ends in the #define's backslash, which a CMake
  # list of lines would take for an escape.
  file(READ ${header} text)
  string(REGEX MATCHALL "\n +[A-Z0-9_]+\\([^)\n]*\\)" found "${text}")
  set(rows "")
  set(seen "")
  foreach(row IN LISTS found)
    string(STRIP "${row}" row)
    if(row MATCHES "\\(([0-9]+), *([A-Za-z_][A-Za-z0-9_]*)[,)]")
      set(name ${CMAKE_MATCH_2})
      set(ordinal "@${CMAKE_MATCH_1}")
      list(APPEND rows "${name} ${ordinal}")
    elseif(row MATCHES "\\(([A-Za-z_][A-Za-z0-9_]*)\\)")
      set(name ${CMAKE_MATCH_1})
      set(ordinal "")
      list(APPEND rows "${name}")
    else()
      message(FATAL_ERROR "${header}: not an export row: ${row}")
    endif()
    foreach(key ${name} ${ordinal})
      if(key IN_LIST seen)
        message(FATAL_ERROR "${header}: ${key} is listed twice")
      endif()
      list(APPEND seen ${key})
    endforeach()
  endforeach()
  if(NOT rows)
    message(FATAL_ERROR "${header}: no export rows")
  endif()
  set(${var} ${rows} PARENT_SCOPE)
endfunction()

# q4_write_if_changed(FILE TEXT)
# Writes TEXT to FILE unless FILE holds it already, so that an unchanged
# generated file does not rebuild what depends on it.
function(q4_write_if_changed file text)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()

# q4_write_def(FILE LIBRARY [NONAME] ROWS row...)
# Writes the Windows module definition of LIBRARY from rows of
# q4_export_rows. NONAME drops the names of the exports that have an ordinal
# (an import library made from it imports those by ordinal).
function(q4_write_def file library)
  cmake_parse_arguments(D "NONAME" "" "ROWS" ${ARGN})
  set(text "LIBRARY ${library}\nEXPORTS\n")
  foreach(row IN LISTS D_ROWS)
    if(D_NONAME AND row MATCHES "@")
      string(APPEND row " NONAME")
    endif()
    string(APPEND text "  ${row}\n")
  endforeach()
  q4_write_if_changed(${file} "${text}")
endfunction()

# q4_exports_test(NAME TARGET)
# A test that the POSIX shared library TARGET defines exactly the dynamic
# symbols of its export rows (the target's Q4_EXPORT_ROWS property, rows of
# q4_export_rows), and nothing else.
function(q4_exports_test name target)
  get_target_property(rows ${target} Q4_EXPORT_ROWS)
  list(TRANSFORM rows REPLACE " @[0-9]+$" "")
  list(JOIN rows "\n" names)
  set(expected ${CMAKE_CURRENT_BINARY_DIR}/${name}.txt)
  q4_write_if_changed(${expected} "${names}\n")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> -DEXPECTED=${expected}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check_exports.cmake)
  # A sanitizer's run-time adds symbols of its own.
  set_tests_properties(${name} PROPERTIES LABELS "unit;nosan")
endfunction()
