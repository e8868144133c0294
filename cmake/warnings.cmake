# Warnings are private to each of our targets so that third-party headers and
# users of our libraries are not forced onto them.
function(kelp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(KELP_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
