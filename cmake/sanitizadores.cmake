# Warnings are errors in the project's own code (third-party headers come in as
# system includes and stay quiet). A sanitizer build turns this off: the
# instrumentation makes g++ warn where the normal build does not.
option(ZARVELO_WERROR "Treat warnings as errors" ON)
if(ZARVELO_WERROR)
  add_compile_options(-Werror)
endif()

# ZARVELO_SANITIZAR=address,undefined or thread builds everything instrumented
# (scripts/sanitizar uses its own build folders for them). UBSan stops at its
# first report, so a finding fails the test that made it.
set(ZARVELO_SANITIZAR "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(ZARVELO_SANITIZAR)
  add_compile_options(-fsanitize=${ZARVELO_SANITIZAR} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZARVELO_SANITIZAR})
  if(ZARVELO_SANITIZAR MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
