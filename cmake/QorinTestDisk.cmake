# The disk each test of a program holds while it runs: ctest's resource "disk", in MiB, as the
# program declares it (tests/support/test_disk.h). scripts/test gives ctest a resource file that
# sizes it from the free space, so tests whose machines need much disk wait for each other; without
# that file, ctest ignores the resource.
#
# Included at configure time (qorin_test_disk) and by ctest, which reads the tests only when it runs
# (qorin_test_disk_apply).

set(QORIN_TEST_DISK_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# After gtest_discover_tests(TARGET): ctest asks TARGET for its tests' disk once it has listed them.
function(qorin_test_disk target)
  get_property(counter TARGET ${target} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]")
  file(GENERATE OUTPUT "${base}_disk_include.cmake" CONTENT
       "include([==[${QORIN_TEST_DISK_SCRIPT}]==])
qorin_test_disk_apply([==[$<TARGET_FILE:${target}>]==] [==[${base}_tests.cmake]==] [==[${base}_disk.cmake]==]
                      [==[${CMAKE_COMMAND}]==])
")
  # After the listing's include, whose tests it sets.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_disk_include.cmake")
endfunction()

# Writes DISK_FILE (again when TESTS_FILE, the listing gtest_discover_tests wrote, is newer) with
# each listed test's share of "disk", as the program EXE prints it (QORIN_TEST_DISK_LIST), and
# includes it. The listing's tests are matched by the --gtest_filter each one runs with, since a
# parameterized test's ctest name shows its parameter's value.
function(qorin_test_disk_apply exe tests_file disk_file cmake)
  if(NOT EXISTS "${exe}" OR NOT EXISTS "${tests_file}")
    return()
  endif()
  if(NOT EXISTS "${disk_file}" OR NOT "${disk_file}" IS_NEWER_THAN "${tests_file}")
    execute_process(COMMAND "${cmake}" -E env QORIN_TEST_DISK_LIST=1 "${exe}" --gtest_filter=-*
                    OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
    if(NOT rc EQUAL 0)
      message(WARNING "${exe} did not list its tests' disk (${rc}): they run without it")
      return()
    endif()
    string(REGEX MATCHALL "qorin-test-disk [^\n]+" declared "${listing}")
    set(any FALSE)
    foreach(line IN LISTS declared)
      if(line MATCHES "^qorin-test-disk ([^ ]+) ([0-9]+)$")
        set("mib_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
        set(any TRUE)
      endif()
    endforeach()
    set(script "")
    set(matched FALSE)
    file(STRINGS "${tests_file}" added REGEX "^add_test\\(")
    foreach(line IN LISTS added)
      if(line MATCHES "^add_test\\((\\[=+\\[.*\\]=+\\])  .* \\[==\\[--gtest_filter=([^]]+)\\]==\\]")
        set(name "${CMAKE_MATCH_1}")
        set(filter "${CMAKE_MATCH_2}")
        if(DEFINED "mib_${filter}")
          string(APPEND script "set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS \"disk:${mib_${filter}}\")\n")
          set(matched TRUE)
        endif()
      endif()
    endforeach()
    if(any AND NOT matched)
      message(WARNING "${tests_file}: no test matched what ${exe} declares: its tests run without their disk")
    endif()
    file(WRITE "${disk_file}" "${script}")
  endif()
  include("${disk_file}")
endfunction()
