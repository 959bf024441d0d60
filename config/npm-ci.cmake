# Installs the page's npm packages with `npm ci`, but only when node_modules is
# missing or package-lock.json changed since the last install (a fresh build
# folder beside a ready node_modules pays nothing). The marker is a copy of the
# lock file, the same one scripts/build-ui.sh keeps, so either may install.
# Inputs: UI_DIR, NPM, STAMP.
set(lock "${UI_DIR}/package-lock.json")
set(marker "${UI_DIR}/node_modules/.orvane-lock-stamp")
set(up_to_date FALSE)
if(EXISTS "${marker}" AND EXISTS "${UI_DIR}/node_modules/.bin/vite")
  file(SHA256 "${lock}" lock_hash)
  file(SHA256 "${marker}" marker_hash)
  if(lock_hash STREQUAL marker_hash)
    set(up_to_date TRUE)
  endif()
endif()
if(NOT up_to_date)
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${rc})")
  endif()
  file(COPY_FILE "${lock}" "${marker}")
endif()
file(TOUCH "${STAMP}")
