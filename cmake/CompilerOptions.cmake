# Options for every target of the project.
#
# The tables must be byte-identical to a literal evaluation of the formulas, so the compiler may
# neither fuse a multiply and an add nor reorder floating-point operations: -ffp-contract=off on
# every target, and never fast-math or any of its parts.
add_compile_options(-ffp-contract=off -fno-fast-math)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic)
endif()
# The 4-lane kernels pass 32-byte vectors only between inlined functions of one build: GCC's note
# that their ABI changed in GCC 4.6 concerns no interface of ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-psabi)
endif()

set(AERIAL_SANITIZERS "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(AERIAL_SANITIZERS)
  add_compile_options(-fsanitize=${AERIAL_SANITIZERS} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${AERIAL_SANITIZERS})
endif()

# Coverage instrumentation for libFuzzer on every target; the fuzz targets add the driver.
if(AERIAL_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "AERIAL_BUILD_FUZZ needs clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
