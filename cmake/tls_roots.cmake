# kelp_tls_roots(target): adds to target the generated source that compiles in
# the Mozilla roots of Debian's ca-certificates. Regenerated when the store or
# the generator changes.
set(KELP_TLS_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
  "Folder of PEM trust anchors compiled into the program")

function(kelp_tls_roots target)
  file(GLOB roots CONFIGURE_DEPENDS "${KELP_TLS_ROOTS_DIR}/*.crt")
  if(NOT roots)
    message(FATAL_ERROR "No trust anchors in ${KELP_TLS_ROOTS_DIR}: install ca-certificates")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/tls_roots.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${KELP_TLS_ROOTS_DIR} -DOUT=${out}
            -P "${PROJECT_SOURCE_DIR}/cmake/gen_tls_roots.cmake"
    DEPENDS ${roots} "${PROJECT_SOURCE_DIR}/cmake/gen_tls_roots.cmake"
    COMMENT "Compiling in the TLS trust anchors"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
