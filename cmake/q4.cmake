# Helpers shared by every subsystem's CMakeLists.txt.

# q4_test(NAME src... [POSIX] [LIBS lib...] [LABELS label...])
# One GoogleTest executable registered with CTest as one test per case.
#
# In a cross build (Windows binaries run under Wine) each executable is one
# CTest test that runs all its cases in one process: listing the cases would
# start Wine at build time, and one Wine start per case costs more than the
# case. Tests marked POSIX, and tests that link the fault-injection library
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
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 120
                                            WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  else()
    # The discovery script flattens a list of labels into separate words, so
    # several labels become one joined label ("echo+threads"); ctest's -L and
    # -LE match labels as regular expressions, so -L threads still finds it.
    string(REPLACE ";" "+" labels "${labels}")
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS "${labels}" TIMEOUT 120
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
