# Helpers shared by every area's CMakeLists.

# Warnings as errors on our own code only; generated and third-party code keeps its own flags.
function(qorin_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Werror>)
endfunction()

# A static library of one area from the sources given (globbed by the caller).
function(qorin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  qorin_warnings(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# The sanitizer runtime's options for every test: a refused allocation returns null as in production
# instead of aborting the test, and ThreadSanitizer reads the suppressions for uninstrumented
# third-party code. One variable only: a list does not survive gtest_discover_tests' PROPERTIES.
if(QORIN_SANITIZE MATCHES "thread")
  set(QORIN_SANITIZER_TEST_ENV
      "TSAN_OPTIONS=allocator_may_return_null=1 suppressions='${PROJECT_SOURCE_DIR}/cmake/tsan.supp'")
else()
  set(QORIN_SANITIZER_TEST_ENV "ASAN_OPTIONS=allocator_may_return_null=1")
endif()

# A sanitizer whose runtime must be loaded first (AddressSanitizer's, ThreadSanitizer's): the runtime
# from where the compiler has it, for tests that preload a library of their own into a program
# (LD_PRELOAD names it ahead of theirs); empty without one.
set(QORIN_SANITIZER_RUNTIME "")
foreach(sanitizer address thread)
  if(QORIN_SANITIZE MATCHES "${sanitizer}")
    string(REPLACE "address" "asan" runtime_name "${sanitizer}")
    string(REPLACE "thread" "tsan" runtime_name "${runtime_name}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${runtime_name}.so
                    OUTPUT_VARIABLE QORIN_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endforeach()

include(QorinTestDisk)

# One test program per test folder: every *_test.cpp of DIR, linked with the given libraries.
# Tests are listed for ctest when ctest runs, so building stays a pure compile step.
function(qorin_test_dir name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  qorin_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qorin_test_support GTest::gmock GTest::gtest_main)
  set(labels)
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")  # `ctest -L <label>` runs them alone
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "${QORIN_SANITIZER_TEST_ENV}" ${labels})
  qorin_test_disk(${name})
endfunction()

# A Google Benchmark program; built with everything, run by hand.
function(qorin_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qorin_warnings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
endfunction()

# Adds every folder below the current one that has its own CMakeLists.txt (one level, or all levels
# with RECURSE), but the folders named after EXCLUDE (relative to the current one), which are added
# elsewhere; such folders never add each other.
function(qorin_add_child_lists)
  cmake_parse_arguments(ARG "RECURSE" "" "EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  else()
    file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  endif()
  list(SORT lists)
  foreach(list ${lists})
    get_filename_component(dir ${list} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
    if(NOT rel IN_LIST ARG_EXCLUDE)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Fails the configure step when TARGET links any of the libraries after FORBIDDEN, directly or
# through the libraries it links (a layering rule that a later edit must not quietly break).
function(qorin_forbid_links target)
  cmake_parse_arguments(ARG "" "" "FORBIDDEN" ${ARGN})
  set(seen)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links)
    foreach(property INTERFACE_LINK_LIBRARIES LINK_LIBRARIES)
      if(type STREQUAL "INTERFACE_LIBRARY" AND property STREQUAL "LINK_LIBRARIES")
        continue()
      endif()
      get_target_property(value ${current} ${property})
      if(value)
        list(APPEND links ${value})
      endif()
    endforeach()
    foreach(link ${links})
      # $<LINK_ONLY:x> names x as well.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      foreach(forbidden ${ARG_FORBIDDEN})
        if(link MATCHES "${forbidden}")
          message(FATAL_ERROR "${target} must not link ${link} (reached through ${current})")
        endif()
      endforeach()
      list(APPEND queue ${link})
    endforeach()
  endwhile()
endfunction()
