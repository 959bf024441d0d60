# Installs the page's npm packages with `npm ci`, but only when node_modules is
# missing or package-lock.json changed since the last install (a fresh build
# folder beside a ready node_modules pays nothing).
# Inputs: UI_DIR, NPM, STAMP.
file(SHA256 "${UI_DIR}/package-lock.json" lock_hash)
set(marker "${UI_DIR}/node_modules/.orvane-lock.sha256")
set(installed "")
if(EXISTS "${marker}")
  file(READ "${marker}" installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL lock_hash OR NOT EXISTS "${UI_DIR}/node_modules/.bin/vite")
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${rc})")
  endif()
  file(WRITE "${marker}" "${lock_hash}\n")
endif()
file(TOUCH "${STAMP}")
