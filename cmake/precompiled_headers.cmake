# The headers parsed once per build into a precompiled header instead of once
# per translation unit (read by CMakeLists.txt and fuzz/CMakeLists.txt). In
# the sanitized build the standard library, fmt and nlohmann/json took about
# 2.7 s of parsing in every translation unit, 0.9 s to load precompiled;
# with GoogleTest and GoogleMock for the test files 3.8 s against 1.4 s.
# Only headers that nearly every file includes belong here: each one is
# loaded by every translation unit of the target, and a change to one
# rebuilds the target whole. Asio and Beast stay out: a tenth of the files
# include them, and loading them everywhere would cost the rest more than
# those save.
set(PELMORA_PCH_HEADERS
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <ctime> <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility>
  <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
# what the test files add to it
set(PELMORA_TEST_PCH_HEADERS ${PELMORA_PCH_HEADERS} <future> <random> <gtest/gtest.h> <gmock/gmock.h>)

# ccache caches the compiles that use a precompiled header only when told to
# overlook what the header changes about the macros and the clock (no file of
# ours reads __DATE__ or __TIME__).
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
