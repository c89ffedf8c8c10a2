# Builds the page (ui/) into OUT_DIR: the type check, then the bundle.
#   cmake -DUI_DIR=<ui folder> -DOUT_DIR=<output folder> -P build_page.cmake
# The page's packages come from scripts/setup.sh (npm ci); this step never
# installs anything itself, so parallel build folders cannot race on
# node_modules.
foreach(tool tsc vite)
  if(NOT EXISTS "${UI_DIR}/node_modules/.bin/${tool}")
    message(FATAL_ERROR "The page's packages are missing (${UI_DIR}/node_modules/.bin/${tool}): "
                        "run scripts/setup.sh, or npm ci in ui/, then build again.")
  endif()
endforeach()

execute_process(
  COMMAND "${UI_DIR}/node_modules/.bin/tsc" --noEmit -p tsconfig.json
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The page does not type-check (tsc exit ${rc}).")
endif()

execute_process(
  COMMAND "${UI_DIR}/node_modules/.bin/vite" build --logLevel warn --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The page build failed (vite exit ${rc}).")
endif()
