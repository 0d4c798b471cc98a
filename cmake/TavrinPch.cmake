# Precompiled headers: the JSON library and the standard headers nearly every source includes,
# parsed once per build instead of once per source (with the test framework for the tests).
# A source compiles the same with or without them; only the build is faster.
set(TAVRIN_PCH_HEADERS
    <nlohmann/json.hpp> <algorithm> <array> <chrono> <cmath> <cstddef> <cstdint> <cstdio>
    <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <utility>
    <variant> <vector>)

add_library(tb_pch STATIC "${CMAKE_CURRENT_LIST_DIR}/pch.cpp")
target_link_libraries(tb_pch PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(tb_pch PRIVATE ${TAVRIN_PCH_HEADERS})

# tb_use_pch(<target> [TESTS]): compile <target> with the shared precompiled header.
function(tb_use_pch target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(ARG_TESTS)
    if(NOT TARGET tb_test_pch)
      add_library(tb_test_pch STATIC "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
      target_link_libraries(tb_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
      target_precompile_headers(tb_test_pch PRIVATE ${TAVRIN_PCH_HEADERS} <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} REUSE_FROM tb_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM tb_pch)
  endif()
endfunction()
