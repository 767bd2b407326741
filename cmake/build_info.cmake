# Writes velk's build facts header (run with cmake -P at every build): the
# version, target and source root fixed when configuring, the commit being
# built (when the source is a git checkout; "-dirty" when tracked files
# differ from it) and the build date (UTC, or SOURCE_DATE_EPOCH). The file
# is rewritten only when a fact changed, so nothing rebuilds otherwise.
#
# Expects: INPUT, OUTPUT, SOURCE_DIR, PROJECT_VERSION, VELK_SOURCE_ROOT, VELK_TARGET.

set(VELK_GIT_SHA unknown)
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE sha RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0 AND sha MATCHES "^[0-9a-f]+$")
    set(VELK_GIT_SHA ${sha})
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} diff --quiet HEAD --
                    RESULT_VARIABLE changed OUTPUT_QUIET ERROR_QUIET)
    if(changed EQUAL 1)
      string(APPEND VELK_GIT_SHA "-dirty")
    endif()
  endif()
endif()

string(TIMESTAMP VELK_BUILD_DATE "%Y-%m-%d" UTC)
configure_file(${INPUT} ${OUTPUT} @ONLY)
