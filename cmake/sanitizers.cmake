# Sanitizers apply to every target of the build, third-party code compiled
# here included, so that instrumented and plain code never mix.
if(KELP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
