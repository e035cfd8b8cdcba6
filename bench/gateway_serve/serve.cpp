// A gateway HTTPS listener for the serving benchmark: every GET or HEAD
// answers with the one file given, through the shared content serving (the
// link pages' headers); with an upload folder, a PUT streams its body into
// a temporary file there and renames it over the name of its last path
// segment (what an upload costs besides its bytes, without the account's
// look-ups); until SIGTERM or SIGINT.
//
//   pelmora_bench_gateway_serve ADDRESS CERT KEY FILE [UPLOAD_DIR]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/gateway/http/serve_content.h"
#include "internal/daemon/privileges.h"
#include "internal/daemon/signal_stop.h"
#include "internal/gateway/http/server.h"

namespace http = pelmora::gateway::http;

namespace {

// The piece an upload is read and written in, as the storage layer does.
constexpr size_t kPiece = 256 * 1024;

int put(const std::string& dir, http::Request& r) {
  std::string name = r.path.substr(r.path.rfind('/') + 1);
  if (name.empty() || name.starts_with(".")) return 400;
  const std::string tmp = dir + "/.upload-" + name, final = dir + "/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 500;
  std::vector<char> buf(kPiece);
  bool okay = true;
  while (okay) {
    auto res = r.read(std::span<char>(buf.data(), buf.size()));
    if (res.ec) okay = false;
    if (res.n == 0) break;
    for (size_t done = 0; okay && done < res.n;) {
      ssize_t w = ::write(fd, buf.data() + done, res.n - done);
      if (w <= 0) okay = false;
      else done += static_cast<size_t>(w);
    }
  }
  okay = ::close(fd) == 0 && okay;
  if (!okay || ::rename(tmp.c_str(), final.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 500;
  }
  return 201;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s ADDRESS CERT KEY FILE [UPLOAD_DIR]\n", argv[0]);
    return 2;
  }
  pelmora::daemon::SignalStop signals;
  (void)pelmora::daemon::raiseOpenFileLimit();
  const std::string file = argv[4];
  const std::string uploads = argc == 6 ? argv[5] : "";

  http::Handler handler = [&file, &uploads](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "PUT" && !uploads.empty()) {
      int status = put(uploads, r);
      w.header().set("Content-Length", "0");
      w.writeHeader(status);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.writeHeader(405);
      return;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      w.writeHeader(404);
      return;
    }
    (void)http::serveContent(w, r, http::linkDownload("bench.bin"), http::fileContent(fd, st));
    ::close(fd);
  };

  http::ServeOptions options;
  options.settings.name = "bench";
  // Every connection of the bench comes from the one loopback address, and
  // its connection phase opens 500 of them (h2load's streams, 1,000 at
  // once, come from it too).
  options.settings.maxPerClient = 0;
  options.settings.h2StreamThreadsPerClient = 0;
  options.tls = http::CertFiles{.certFile = argv[2], .keyFile = argv[3]};
  auto st = http::Serve(signals.token(), argv[1], handler, std::move(options));
  if (!st) {
    std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
