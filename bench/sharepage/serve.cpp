// The link pages over one folder for the link-page benchmark: the token
// given opens a download link to the whole storage <HOMES>/<USER>/storage,
// with no limits and no database (the counter always allows), until
// SIGTERM or SIGINT. File work runs as the calling user.
//
//   pelmora_bench_sharepage ADDRESS HOMES USER TOKEN
#include <cstdio>
#include <string>

#include "internal/daemon/signal_stop.h"
#include "internal/gateway/http/server.h"
#include "internal/gateway/sharepage/shares.h"

namespace http = pelmora::gateway::http;
namespace sp = pelmora::gateway::sharepage;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ADDRESS HOMES USER TOKEN\n", argv[0]);
    return 2;
  }
  pelmora::daemon::SignalStop signals;
  http::raiseOpenFileLimit();
  const std::string homes = argv[2], user = argv[3], token = argv[4];

  sp::SharesOptions o;
  o.homeRoot = homes;
  o.load = [&](std::string_view t) -> pelmora::Result<std::optional<sp::LoadedLink>> {
    if (t != token) return std::optional<sp::LoadedLink>();
    sp::LoadedLink l;
    l.link.ID = "bench000-0000-4000-8000-000000000000";
    l.link.Kind = "download";
    l.link.Enabled = true;
    l.acct.Username = user;
    l.acct.Storage = homes + "/" + user + "/storage";
    return std::optional(l);
  };
  o.count = [](const std::string&) -> pelmora::Result<bool> { return true; };
  o.runAs = [](int64_t, int64_t, const std::function<pelmora::Status()>& work) { return work(); };
  sp::Shares shares(std::move(o));

  http::ServeOptions so;
  so.settings.name = "sharepage-bench";
  pelmora::Status st = http::Serve(signals.token(), argv[1],
                                   [&](http::ResponseWriter& w, http::Request& r) { shares.ServeHTTP(w, r); }, so);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
