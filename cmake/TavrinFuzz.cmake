# The fuzz targets (fuzz/) as a clang build nested in this one, and their seed corpora run as
# tests so that every test run keeps them building and passing.
#
# TAVRIN_FUZZ: AUTO builds them when clang++ and its libFuzzer runtime are found, ON requires
# them, OFF leaves them out. The nested build lives in <build>/fuzz.
set(TAVRIN_FUZZ AUTO CACHE STRING "Fuzz targets and their seed tests: AUTO, ON or OFF")
set_property(CACHE TAVRIN_FUZZ PROPERTY STRINGS AUTO ON OFF)

function(tavrin_fuzz_setup)
  if(TAVRIN_FUZZ STREQUAL "OFF")
    return()
  endif()
  find_program(TAVRIN_FUZZ_CXX NAMES clang++ clang++-14 clang++-15 clang++-16)
  set(runtime "")
  if(TAVRIN_FUZZ_CXX)
    execute_process(COMMAND "${TAVRIN_FUZZ_CXX}" --print-runtime-dir
                    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(GLOB runtime "${dir}/libclang_rt.fuzzer*.a")
  endif()
  if(NOT runtime)
    if(TAVRIN_FUZZ STREQUAL "ON")
      message(FATAL_ERROR "TAVRIN_FUZZ=ON needs clang++ with its libFuzzer runtime")
    endif()
    message(STATUS "Fuzz targets: skipped (no clang++ with a libFuzzer runtime)")
    return()
  endif()

  include(ExternalProject)
  set(bin "${CMAKE_BINARY_DIR}/fuzz")
  ExternalProject_Add(tavrin_fuzz
    SOURCE_DIR "${PROJECT_SOURCE_DIR}/fuzz"
    BINARY_DIR "${bin}"
    CMAKE_ARGS "-DCMAKE_CXX_COMPILER=${TAVRIN_FUZZ_CXX}"
               "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)

  if(TAVRIN_BUILD_TESTS)
    # Each seed once, in libFuzzer's regression mode (-runs=0: no new inputs are made). Every
    # target has a seed folder of its own name.
    file(GLOB seed_dirs LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/fuzz/seeds/*")
    foreach(dir ${seed_dirs})
      get_filename_component(target "${dir}" NAME)
      add_test(NAME fuzz_seeds.${target}
               COMMAND "${bin}/fuzz_${target}" -runs=0 "${dir}")
      set_tests_properties(fuzz_seeds.${target} PROPERTIES TIMEOUT 120)
    endforeach()
  endif()
endfunction()
