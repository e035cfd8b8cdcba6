// A gateway HTTPS listener for the serving benchmark: every GET or HEAD
// answers with the one file given, through the shared content serving (the
// link pages' headers), until SIGTERM or SIGINT.
//
//   pelmora_bench_gateway_serve ADDRESS CERT KEY FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/gateway/http/serve_content.h"
#include "internal/gateway/http/server.h"

namespace http = pelmora::gateway::http;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ADDRESS CERT KEY FILE\n", argv[0]);
    return 2;
  }
  http::SignalStop signals;
  http::raiseOpenFileLimit();
  const std::string file = argv[4];

  http::Handler handler = [&file](http::ResponseWriter& w, http::Request& r) {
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
  options.tls = http::CertFiles{.certFile = argv[2], .keyFile = argv[3]};
  auto st = http::Serve(signals.token(), argv[1], handler, std::move(options));
  if (!st) {
    std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
