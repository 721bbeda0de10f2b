# Runs `npm ci` only when node_modules is missing or older than package-lock.json, so that a
# build with an installed node_modules needs no network.
#   cmake -DUI_DIR=<ui source dir> -DNPM=<npm> -P npm-ci-if-stale.cmake
set(marker "${UI_DIR}/node_modules/.package-lock.json")
set(lock "${UI_DIR}/package-lock.json")
if(EXISTS "${marker}" AND NOT "${lock}" IS_NEWER_THAN "${marker}")
  return()
endif()
message(STATUS "ui: installing node_modules with npm ci")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${UI_DIR} (exit ${rc})")
endif()
