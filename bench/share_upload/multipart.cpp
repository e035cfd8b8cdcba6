// The multipart reader alone on one core: a body of a few large files (the
// link uploads' usual shape) and one of many small ones, handed over in the
// pieces a socket gives, taken as spans of the reader's buffer as an upload
// takes them, and for comparison copied out into a 64 KiB buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <string>

#include "internal/gateway/http/multipart.h"

namespace {

using namespace pelmora::gateway::http;

const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// Random-looking bytes (no accidental delimiters), the same every run.
std::string filler(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string body(size_t files, size_t each) {
  const std::string data = filler(each);
  std::string out;
  for (size_t i = 0; i < files; ++i)
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"f" + std::to_string(i) +
           ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  return out + "--" + kBoundary + "--\r\n";
}

void readAll(benchmark::State& state, size_t files, size_t each, bool spans) {
  const std::string b = body(files, each);
  std::string buf(65536, '\0');
  for (auto _ : state) {
    size_t at = 0;
    MultipartReader m(
        [&](std::span<char> out) -> IoResult {
          // What one read of a fast socket gives.
          size_t n = std::min({out.size(), size_t{128 * 1024}, b.size() - at});
          std::memcpy(out.data(), b.data() + at, n);
          at += n;
          return {n, {}};
        },
        kBoundary);
    size_t got = 0;
    while (true) {
      auto p = m.next();
      if (!p || !*p) break;
      while (spans) {
        MultipartReader::Span r = m.readSpan(SIZE_MAX);
        if (r.data.empty() || r.ec) break;
        got += r.data.size();
      }
      while (!spans) {
        IoResult r = m.read(std::span<char>(buf.data(), buf.size()));
        if (r.n == 0 || r.ec) break;
        got += r.n;
      }
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_LargeFiles(benchmark::State& state) { readAll(state, 4, 64 << 20, true); }
void BM_SmallFiles(benchmark::State& state) { readAll(state, 4000, 16 << 10, true); }
void BM_LargeFilesCopied(benchmark::State& state) { readAll(state, 4, 64 << 20, false); }

BENCHMARK(BM_LargeFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeFilesCopied)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
