// The collector reads whatever the journal holds, and anyone can write to
// the journal: a line yields at most one event of its own, always for an
// account the resolver knows, with a word of the vocabulary; no input
// brings it down. Beside its own, a line may let through the Samba
// downloads held back by earlier lines of the same connection (a held one
// waits for the connection's next action), never more than are held.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/activity/collector.h"

using namespace pelmora::activity;

namespace {

Collector& collector() {
  static Collector c([](std::string_view login) -> std::optional<Owner> {
    if (login == "demo") return Owner{"demo", "ssh", 20001};
    if (login == "demo-smb") return Owner{"demo", "smb", 20001};
    return std::nullopt;
  });
  return c;
}

bool known(const std::string& s) {
  for (const char* w : {"ssh", "smb", "sftp"})
    if (s == w) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Collector& c = collector();
  c.IsFile = [](const std::string&) { return std::pair{false, false}; };
  auto events = c.Parse(in);
  std::size_t own = 0;
  for (const Event& e : events)
    if (!(e.Source == "smb" && e.Action == "download")) ++own;
  if (own > 1 || events.size() > MaxHeldDownloads + 1) std::abort();
  for (const Event& e : events) {
    if (e.Account != "demo" || !known(e.Source)) std::abort();
    if (e.Failed != (e.Action == "login_failed")) std::abort();
  }
  if (c.Sessions().size() > MaxSessions) std::abort();
  // Unescaping only ever shortens a name.
  if (Unescape(in).size() > in.size()) std::abort();
  return 0;
}
