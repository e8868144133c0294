# kelp_page_assets(target): builds the page and adds to target the generated
# source that carries it (see web/scripts/pack_assets.mjs).
#
# The page is built from a copy of web/ in the build folder (KELP_PAGE_WORK),
# with its Node packages installed there: node_modules never lands in the
# source tree, so two build folders neither share nor race over one.
# `npm ci` runs only when the lock changes; the page is rebuilt when any of its
# sources changes. KELP_PAGE_DIST is the built page folder, for the tests;
# KELP_PAGE_WORK is where the page's own tests run.
find_program(KELP_NODE node REQUIRED)
find_program(KELP_NPM npm REQUIRED)
set(KELP_PAGE_WORK "${PROJECT_BINARY_DIR}/page/web")
set(KELP_PAGE_DIST "${PROJECT_BINARY_DIR}/page/dist")

# Copies the listed parts of web/ (folders and files) into the work folder,
# each in place of the last copy, so a file removed from web/ goes too; adds a
# command that does it and touches `stamp`.
function(kelp_page_copy stamp)
  set(web "${PROJECT_SOURCE_DIR}/web")
  set(commands)
  set(depends)
  foreach(part IN LISTS ARGN)
    if(IS_DIRECTORY "${web}/${part}")
      file(GLOB_RECURSE files CONFIGURE_DEPENDS "${web}/${part}/*")
      list(APPEND depends ${files})
      list(APPEND commands
        COMMAND ${CMAKE_COMMAND} -E rm -rf "${KELP_PAGE_WORK}/${part}"
        COMMAND ${CMAKE_COMMAND} -E copy_directory "${web}/${part}" "${KELP_PAGE_WORK}/${part}")
    else()
      list(APPEND depends "${web}/${part}")
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy "${web}/${part}" "${KELP_PAGE_WORK}/${part}")
    endif()
  endforeach()
  list(JOIN ARGN ", " parts)
  add_custom_command(
    OUTPUT "${stamp}"
    ${commands}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${depends}
    COMMENT "Copying the page's ${parts}"
    VERBATIM)
endfunction()

function(kelp_page_assets target)
  set(web "${PROJECT_SOURCE_DIR}/web")
  set(work "${KELP_PAGE_WORK}")
  set(dist "${KELP_PAGE_DIST}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cpp")
  set(installed "${work}/npm-ci.stamp")
  set(copied "${work}/sources.stamp")
  set(tests_copied "${work}/tests.stamp")

  file(MAKE_DIRECTORY "${work}")
  add_custom_command(
    OUTPUT "${installed}"
    COMMAND ${CMAKE_COMMAND} -E copy "${web}/package.json" "${web}/package-lock.json" "${work}"
    COMMAND ${KELP_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch "${installed}"
    DEPENDS "${web}/package.json" "${web}/package-lock.json"
    WORKING_DIRECTORY "${work}"
    COMMENT "Installing the page's Node packages"
    VERBATIM)
  kelp_page_copy("${copied}" src public scripts index.html vite.config.js)

  add_custom_command(
    OUTPUT "${out}"
    BYPRODUCTS "${dist}/index.html"
    COMMAND ${CMAKE_COMMAND} -E env KELP_VERSION=${PROJECT_VERSION} ${KELP_NODE} node_modules/vite/bin/vite.js build --logLevel warn --outDir "${dist}" --emptyOutDir
    COMMAND ${KELP_NODE} scripts/pack_assets.mjs "${dist}" "${out}"
    DEPENDS "${installed}" "${copied}"
    WORKING_DIRECTORY "${work}"
    COMMENT "Building and packing the page"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")

  # The page's tests run from the work folder too, with its packages.
  # The page's fakes read the program's golden item and settings from
  # tests/golden, found from the work folder as from web/ (../tests/golden).
  if(KELP_TESTS)
    kelp_page_copy("${tests_copied}" tests)
    set(golden "${PROJECT_SOURCE_DIR}/tests/golden")
    set(golden_copied "${work}/golden.stamp")
    file(GLOB golden_files CONFIGURE_DEPENDS "${golden}/*")
    add_custom_command(
      OUTPUT "${golden_copied}"
      COMMAND ${CMAKE_COMMAND} -E rm -rf "${PROJECT_BINARY_DIR}/page/tests/golden"
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${golden}" "${PROJECT_BINARY_DIR}/page/tests/golden"
      COMMAND ${CMAKE_COMMAND} -E touch "${golden_copied}"
      DEPENDS ${golden_files}
      COMMENT "Copying the golden item and settings for the page's tests"
      VERBATIM)
    add_custom_target(kelp_page_tests ALL DEPENDS "${installed}" "${tests_copied}" "${golden_copied}")
  endif()
endfunction()
