# Shared helpers for the folder libraries.

set(VELK_WARNINGS -Wall -Wextra)
if(VELK_WERROR)
  list(APPEND VELK_WARNINGS -Werror)
endif()
# g++ 12 at -O3 inlines std::string's assign and insert far enough to see
# memcpy ranges that "may overlap" although they never do (GCC bugs 105329
# and 105651): one-character literals assigned to or put in front of a
# string, all over any C++ code. The warning says nothing about ours there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELK_WARNINGS -Wno-restrict)
endif()

# libstdc++ offers std::expected only when __cpp_concepts says P0848 is
# there; clang before 19 implements it (from 16) but does not say so.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-builtin-macro-redefined;-Wno-macro-redefined>")
endif()

# With VELK_FUZZ the libraries are built for libFuzzer with ASan and UBSan,
# so the fuzz targets (velk_fuzz_target) see coverage of the code they drive.
if(VELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELK_FUZZ needs clang (libFuzzer)")
  endif()
  set(VELK_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

# velk_library(NAME DEPS...) builds every .cpp below the current folder
# (except tests/) into a static library linked publicly to DEPS. Sources are
# globbed so that adding a file needs no edit here.
function(velk_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "/fuzz/")
  list(FILTER srcs EXCLUDE REGEX "/build-tools/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    # A folder whose subsystem has no code yet still offers its target.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARGN})
  if(VELK_FUZZ)
    target_compile_options(${name} PRIVATE ${VELK_SANITIZE_FLAGS} -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# velk_fuzz_target(NAME SOURCE LIBS...) builds one libFuzzer program (only
# with VELK_FUZZ; never part of the normal build) and registers NAME_smoke:
# a fixed number of inputs from no corpus, which a target that starts,
# holds no failure it finds at once and keeps up finishes in seconds, and
# one that spends its time elsewhere (the disk) runs into the time-out.
function(velk_fuzz_target name source)
  if(NOT VELK_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${VELK_WARNINGS} ${VELK_SANITIZE_FLAGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE ${VELK_SANITIZE_FLAGS} -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARGN})
  add_test(NAME ${name}_smoke COMMAND ${name} -runs=20000 -seed=1
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name}_smoke PROPERTIES TIMEOUT 300)
endfunction()

# velk_tests(NAME LIBS...) builds tests/*.cpp of the current folder into one
# GoogleTest program and registers its tests with CTest.
function(velk_tests name)
  if(NOT VELK_BUILD_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${VELK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELK_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A parameterised case is named by its suite's name generator alone, not
  # by a dump of its value. The time limit is there for a test that hangs;
  # on a machine busy with other builds the heaviest tests take ten to
  # twenty times what they take alone.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300)
endfunction()
