# Shared helpers for the folder libraries.

set(VELK_WARNINGS -Wall -Wextra -Werror)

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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT 120)
endfunction()
