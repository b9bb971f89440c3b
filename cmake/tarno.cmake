# Helpers shared by every area of the tree.

# Our own code builds warning-free; third-party headers come in as system
# headers and are not held to this.
function(tarno_warnings target)
  # The fuzz build (clang) is not where warnings are held to account: the
  # release and test builds (GCC) are.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # GCC 12's optimizer reports impossible bounds inside std::string and
  # std::vector at -O2 and above (-Wrestrict, -Wstringop-overflow and
  # friends); those stay warnings rather than failing optimized builds.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=array-bounds)
  # GCC 12's optimizer also reports impossible bounds in inlined std::string
  # and std::map code (`"text" + std::string&&`, a map read from a temporary
  # JSON value) in optimized builds; these are false positives there, and
  # the sanitizer builds check real overflows at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overflow>)
  endif()
endfunction()

# tarno_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...] [PCH ... | PCH_REUSE <target>]
#               [HEADERS ...])
# A library of the tree: include/ is its public face, src/ its private one.
# Static, or shared in the test builds (TARNO_SHARED_LIBS), where a shared
# library must find every symbol it uses in the libraries it names, so the
# linker refuses a call into a library above it. HEADERS (paths, files or
# folders) are the headers it owns, for the layer check; by default the
# include/ and src/ folders beside it.
function(tarno_library name)
  cmake_parse_arguments(A "" "PCH_REUSE" "SOURCES;PUBLIC;PRIVATE;PCH;HEADERS" ${ARGN})
  if(NOT A_SOURCES)
    # An area whose first source is still to come builds as an empty library.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "")
    set(A_SOURCES ${empty})
  endif()
  if(TARNO_SHARED_LIBS)
    add_library(${name} SHARED ${A_SOURCES})
    # No <name>_EXPORTS define: its tests reuse the library's precompiled
    # header, which GCC refuses when the defines differ.
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  add_library(tarno::${name} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tarno::build ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  tarno_warnings(${name})
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${A_PCH})
  elseif(A_PCH_REUSE)
    target_precompile_headers(${name} REUSE_FROM ${A_PCH_REUSE})
  endif()
  if(NOT A_HEADERS)
    set(A_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  tarno_record_layer(${name} SOURCES ${A_SOURCES} HEADERS ${A_HEADERS} USES ${A_PUBLIC} ${A_PRIVATE})
endfunction()

# The layer check (scripts/check-layers) reads which library owns which
# sources and headers, and which libraries each one names; the build writes
# it to <build>/layers.json once every library is declared.
function(tarno_record_layer name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;USES" ${ARGN})
  set(sources)
  foreach(item IN LISTS A_SOURCES)
    cmake_path(ABSOLUTE_PATH item BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND sources "\"${item}\"")
  endforeach()
  set(headers)
  foreach(item IN LISTS A_HEADERS)
    cmake_path(ABSOLUTE_PATH item BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND headers "\"${item}\"")
  endforeach()
  set(uses)
  foreach(item IN LISTS A_USES)
    # Only names of targets: keywords and generator expressions fall away.
    if(item MATCHES "^[A-Za-z0-9_]+$")
      list(APPEND uses "\"${item}\"")
    endif()
  endforeach()
  list(JOIN sources ", " sources)
  list(JOIN headers ", " headers)
  list(JOIN uses ", " uses)
  set_property(GLOBAL APPEND PROPERTY TARNO_LAYERS
    "\"${name}\": {\"sources\": [${sources}], \"headers\": [${headers}], \"uses\": [${uses}]}")
endfunction()

function(tarno_write_layers)
  get_property(layers GLOBAL PROPERTY TARNO_LAYERS)
  list(JOIN layers ",\n  " body)
  file(WRITE ${PROJECT_BINARY_DIR}/layers.json.tmp "{\n  ${body}\n}\n")
  file(COPY_FILE ${PROJECT_BINARY_DIR}/layers.json.tmp ${PROJECT_BINARY_DIR}/layers.json ONLY_IF_DIFFERENT)
  file(REMOVE ${PROJECT_BINARY_DIR}/layers.json.tmp)
endfunction()

# tarno_process_checks(<executable>)
# In builds with tests, the executable ends with a report where a close() of
# it or of any library it loads fails with EBADF, or where an exception
# escapes a task on the runtime's workers (tests/support/process_checks).
function(tarno_process_checks target)
  if(NOT TARNO_TESTS)
    return()
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:tarno_process_check_objects>)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  # The shared libraries' calls resolve to the executable's definitions only
  # where the executable exports them.
  target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=close
    -Wl,--export-dynamic-symbol=tarno_task_escape_check)
endfunction()

# tarno_test(<name> SOURCES ... [DEPS ...] [PCH_FROM <target>] [LABELS ...])
# One test executable is one CTest entry; its cases run in one process so
# that a suite can share an expensive peer (a server started once).
function(tarno_test name)
  if(NOT TARNO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "PCH_FROM;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tarno::build ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  tarno_warnings(${name})
  tarno_process_checks(${name})
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:${TARNO_TEST_OPTIMIZATION}>)
  if(A_PCH_FROM)
    target_precompile_headers(${name} REUSE_FROM ${A_PCH_FROM})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(timeout 600)
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# tarno_case_apart(<test> <suffix> <filter> [COST <seconds>])
# Runs the GoogleTest cases of the test program <test> that <filter> names
# as a CTest entry of their own, <test>_<suffix>, and the program's entry
# without them, so that a case that takes minutes runs beside the rest of its
# program instead of after it. Called where <test> is declared, after it;
# COST (about its seconds) lets a fresh tree start it early.
function(tarno_case_apart test suffix filter)
  if(NOT TEST ${test})
    return()
  endif()
  cmake_parse_arguments(A "" "COST" "" ${ARGN})
  set(entry ${test}_${suffix})
  add_test(NAME ${entry} COMMAND ${test} --gtest_filter=${filter})
  foreach(property TIMEOUT ENVIRONMENT LABELS)
    get_test_property(${test} ${property} value)
    if(value)
      set_tests_properties(${entry} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
  # A filter that no longer names a case must not pass as an empty run.
  set_tests_properties(${entry} PROPERTIES FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
  if(A_COST)
    set_tests_properties(${entry} PROPERTIES COST ${A_COST})
  endif()
  # The program's own entry leaves out every case run apart; GoogleTest
  # reads the filter from the environment when no --gtest_filter is given.
  get_test_property(${test} TARNO_APART apart)
  if(apart)
    set(apart "${apart}:${filter}")
  else()
    set(apart "${filter}")
  endif()
  set_property(TEST ${test} PROPERTY TARNO_APART "${apart}")
  get_test_property(${test} ENVIRONMENT environment)
  list(FILTER environment EXCLUDE REGEX "^GTEST_FILTER=")
  list(APPEND environment "GTEST_FILTER=-${apart}")
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}")
endfunction()

# Every tests/<name>_test.cpp of an area is its own test executable, linked
# against the area's library and whatever DEPS adds; files under
# tests/<name>_test/ (a folder of the same stem) join that executable.
# PCH_FROM <library>: the tests share one precompiled header of that
# library's headers and GoogleTest's, built with the tests' own flags.
# LABELS: CTest labels of every test of the area (see tarno_tests_label).
function(tarno_area_tests lib)
  if(NOT TARNO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "PCH_FROM" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(pch)
  if(A_PCH_FROM AND tests)
    get_target_property(headers ${A_PCH_FROM} PRECOMPILE_HEADERS)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${lib}_tests_pch.cpp)
    file(WRITE ${empty} "")
    add_library(${lib}_tests_pch OBJECT ${empty})
    target_link_libraries(${lib}_tests_pch PRIVATE ${lib} tarno_test_support ${A_DEPS} GTest::gmock GTest::gtest)
    target_include_directories(${lib}_tests_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
    target_compile_options(${lib}_tests_pch PRIVATE $<$<CONFIG:Debug>:${TARNO_TEST_OPTIMIZATION}>)
    target_precompile_headers(${lib}_tests_pch PRIVATE ${headers} <gtest/gtest.h> <gmock/gmock.h>)
    set(pch PCH_FROM ${lib}_tests_pch)
  endif()
  foreach(file ${tests})
    get_filename_component(stem ${file} NAME_WE)
    file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${stem}/*.cpp)
    tarno_test(${lib}_${stem} SOURCES ${file} ${extra} DEPS ${lib} tarno_test_support ${A_DEPS} ${pch}
               LABELS ${A_LABELS})
  endforeach()
endfunction()

# tarno_tests_label(<label> <test>...)
# Adds a CTest label to the tests named. `concurrency` marks the entries
# that CI also runs under ThreadSanitizer (make tsan): those whose code
# crosses threads, strands or executors. Called before tarno_case_apart,
# whose entries take their program's labels.
function(tarno_tests_label label)
  if(NOT TARNO_TESTS)
    return()
  endif()
  foreach(test IN LISTS ARGN)
    if(NOT TEST ${test})
      message(FATAL_ERROR "tarno_tests_label(${label}): no test ${test}")
    endif()
    set_property(TEST ${test} APPEND PROPERTY LABELS ${label})
  endforeach()
endfunction()

# tarno_tests_link(<support library> <target>...)
# Every test program links the common test support (tests/CMakeLists.txt);
# the programs named (tests or benchmarks) also link the support library of
# the peers they start.
function(tarno_tests_link library)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "tarno_tests_link(${library}): no target ${target}")
    endif()
    target_link_libraries(${target} PRIVATE ${library})
  endforeach()
endfunction()

# The sources of an area: everything under src/, found again whenever a file
# is added so that no list has to be kept by hand.
function(tarno_area_sources out)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
