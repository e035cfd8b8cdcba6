// Arbitrary bytes from a peer into an HTTP/2 session with our callbacks, as
// a TLS connection would hand them over after "h2" was chosen, and a stub
// handler that reads each body and answers. The session's output is taken
// after every piece, and the work stream threads post is run as the
// connection's thread would run it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "internal/gateway/http/h2_session.h"
#include "internal/gateway/http/server.h"

using namespace pelmora::gateway::http;

namespace {

const Settings& fuzzSettings() {
  static const Settings s = [] {
    Settings v;
    v.name = "fuzz";
    v.stallTimeout = std::chrono::milliseconds(20);
    v.h2MaxStreams = 8;
    v.maxHeaderBytes = 4096;
    return v;
  }();
  return s;
}

void stub(ResponseWriter& w, Request& r) {
  char buf[4096];
  size_t total = 0;
  while (true) {
    auto res = r.read(buf);
    if (res.ec || res.n == 0) break;
    total += res.n;
  }
  if (r.method == "HEAD") w.header().set("Content-Length", "5");
  if (r.path == "/short") w.header().set("Content-Length", "100");
  w.writeHeader(r.path == "/none" ? 204 : 200);
  w.writeString(r.method + " " + r.path + " " + std::to_string(total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StreamThreads threads(64);
  std::mutex mu;
  std::deque<std::function<void()>> work;
  auto made = H2Session::make(H2Config{.handler = stub,
                                       .settings = &fuzzSettings(),
                                       .threads = &threads,
                                       .remote = "192.0.2.1:4000",
                                       .post = [&](std::function<void()> f) {
                                         std::lock_guard lock(mu);
                                         work.push_back(std::move(f));
                                       }});
  if (!made) return 0;
  auto& session = *made;
  auto runPosted = [&] {
    while (true) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu);
        if (work.empty()) return;
        f = std::move(work.front());
        work.pop_front();
      }
      f();
    }
  };
  std::string out;
  auto send = [&] {
    out.clear();
    return session->produce(out, 1 << 20).has_value();
  };

  // The client magic first, so that the fuzzer spends its time on frames.
  static const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bool alive = session->receive({reinterpret_cast<const uint8_t*>(magic.data()), magic.size()}).has_value();
  // Pieces of up to 700 bytes: frames cut across reads, as TLS records cut
  // them.
  for (size_t at = 0; alive && at < size; at += 700) {
    size_t n = std::min<size_t>(700, size - at);
    alive = session->receive({data + at, n}).has_value();
    runPosted();
    if (!send()) break;
  }
  // Give the stream threads a moment to answer, as a peer would wait.
  for (int i = 0; i < 3 && alive; ++i) {
    runPosted();
    if (!send()) break;
    (void)session->activeStreams();
  }
  session->abandon();
  runPosted();
  return 0;
}
