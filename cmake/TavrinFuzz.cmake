# The fuzz targets (fuzz/) built by this project's compiler with a plain driver that runs each
# committed seed once, as tests, so that every test run keeps the targets building and passing.
# The fuzzing itself needs clang's libFuzzer and the sanitizers: scripts/fuzz builds that apart.
option(TAVRIN_FUZZ_SEEDS "Build the fuzz targets' seed replays and test them" ON)

function(tavrin_fuzz_setup)
  if(NOT TAVRIN_FUZZ_SEEDS OR NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
  set(dir "${PROJECT_SOURCE_DIR}/fuzz")
  file(GLOB seed_dirs LIST_DIRECTORIES true "${dir}/seeds/*")
  foreach(seeds ${seed_dirs})
    get_filename_component(target "${seeds}" NAME)
    add_executable(fuzz_replay_${target} "${dir}/${target}.cpp" "${dir}/replay_main.cpp")
    target_include_directories(fuzz_replay_${target} PRIVATE "${dir}")
    target_link_libraries(fuzz_replay_${target} PRIVATE tb_job tb_corpus tb_stream tb_ladder
                          tb_engine_metrics tb_transport tb_workload tb_report tb_saved_run tb_merge)
    if(target STREQUAL "job_flags")
      target_link_libraries(fuzz_replay_${target} PRIVATE tb_main)
    endif()
    add_test(NAME fuzz_seeds.${target} COMMAND fuzz_replay_${target} "${seeds}")
    set_tests_properties(fuzz_seeds.${target} PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()
