# kelp_page_assets(target): builds the page in web/ and adds to target the
# generated source that carries it (see web/scripts/pack_assets.mjs).
# `npm ci` runs only when the lock changes; the page is rebuilt when any of its
# sources changes. KELP_PAGE_DIST is the built page folder, for the tests.
find_program(KELP_NODE node REQUIRED)
find_program(KELP_NPM npm REQUIRED)
set(KELP_PAGE_DIST "${PROJECT_BINARY_DIR}/page/dist")

function(kelp_page_assets target)
  set(web "${PROJECT_SOURCE_DIR}/web")
  set(work "${PROJECT_BINARY_DIR}/page")
  set(dist "${KELP_PAGE_DIST}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cpp")
  set(stamp "${work}/npm-ci.stamp")

  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${KELP_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${web}/package.json" "${web}/package-lock.json"
    WORKING_DIRECTORY "${web}"
    COMMENT "Installing the page's Node packages"
    VERBATIM)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${web}/src/*" "${web}/public/*")
  add_custom_command(
    OUTPUT "${out}"
    BYPRODUCTS "${dist}/index.html"
    COMMAND ${CMAKE_COMMAND} -E env KELP_VERSION=${PROJECT_VERSION} ${KELP_NODE} node_modules/vite/bin/vite.js build --logLevel warn --outDir "${dist}" --emptyOutDir
    COMMAND ${KELP_NODE} scripts/pack_assets.mjs "${dist}" "${out}"
    DEPENDS "${stamp}" ${sources} "${web}/index.html" "${web}/vite.config.js" "${web}/scripts/pack_assets.mjs"
    WORKING_DIRECTORY "${web}"
    COMMENT "Building and packing the page"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
