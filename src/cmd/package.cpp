// The `package` commands: packages and their protocol limits
// (internal/package).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/db/db.h"
#include "internal/package/commands.h"
#include "internal/quota/quota.h"

namespace pelmora::cmd {

namespace {

package::CreateRequest createFlags;
std::string deleteName;
// Plain values for the parser to fill. They cannot say whether a flag was given, so runUpdate
// turns them into optionals first.
struct {
  std::string name;
  uint64_t diskMB = 0, maxAccesses = 0, maxShares = 0, downKbps = 0, upKbps = 0;
  std::string protocols;
} updateFlags;

// Used by create and update. "same" refers to the download speed flag, so --up-kbps must be bound
// right after --down-kbps for the help to make sense.
constexpr const char* kUpHelp = "upload speed, same (0: no limit)";


Status print(Result<Report> r) { return PrintReport("package", std::move(r)); }

// The parser fills the request directly, so an omitted flag arrives as its default: a create with
// just --name asks for 10240 MB, 10 accesses and 50 public links.
Status runCreate(Command&, const Args&) { return print(package::Create(createFlags, installedDB)); }

Status runDelete(Command&, const Args&) { return print(package::Delete(deleteName, installedDB)); }

Status runList(Command&, const Args&) { return print(package::List(installedDB)); }

// A flag counts as given when it is on the command line, whatever its value.
template <class T>
std::optional<T> given(const Command& c, const char* flag, const T& value) {
  // `--up-kbps 0` gives an optional holding 0, which means no limit, while leaving the flag out
  // gives nullopt. Testing the value for 0 instead would make it impossible to lift a limit. The
  // flag string must match the name bound in reg; the compiler cannot check that.
  return c.changed(flag) ? std::optional<T>(value) : std::nullopt;
}

Status runUpdate(Command& c, const Args&) {
  // Designated initializers must follow the order in which UpdateRequest declares its members,
  // which is why protocols stands between the numbers. The name is passed as it is, since it
  // selects the package and is not a change.
  const package::UpdateRequest req{
      .name = updateFlags.name,
      .diskMB = given(c, "disk-mb", updateFlags.diskMB),
      .maxAccesses = given(c, "max-accesses", updateFlags.maxAccesses),
      .protocols = given(c, "protocols", updateFlags.protocols),
      .maxShares = given(c, "max-shares", updateFlags.maxShares),
      .downKbps = given(c, "down-kbps", updateFlags.downKbps),
      .upKbps = given(c, "up-kbps", updateFlags.upKbps),
  };
  // Handed to Update because a new disk limit also has to reach the accounts already using the
  // package.
  quota::Quota q;
  return print(package::Update(req, installedDB, q));
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("package");

  Command& create = g.add({.use = "create", .short_help = "Create a package", .run = runCreate});
  FlagSet& cf = create.flags();
  cf.str(&createFlags.name, "name", "", "package name");
  // The defaults of create are real limits that get stored, so changing one changes what new
  // packages receive.
  cf.u64(&createFlags.diskMB, "disk-mb", 10240, "disk quota in MB");
  cf.u64(&createFlags.maxAccesses, "max-accesses", 10, "maximum number of accesses per account");
  // An entry such as ftp:3 allows the protocol with at most 3 per account; a bare sftp sets no
  // such number.
  cf.str(&createFlags.protocols, "protocols", "",
         "allowed protocols, each with an optional limit per account, e.g. \"sftp,ftp:3,webdav\" (default: all)");
  cf.u64(&createFlags.maxShares, "max-shares", 50, "maximum number of public links per account");
  cf.u64(&createFlags.downKbps, "down-kbps", 0,
         "download speed of an account over the gateway protocols, in kilobits per second (0: no limit)");
  cf.u64(&createFlags.upKbps, "up-kbps", 0, kUpHelp);

  Command& del = g.add({.use = "delete", .short_help = "Delete a package no account uses", .run = runDelete});
  del.flags().str(&deleteName, "name", "", "package name");

  g.add({.use = "list", .short_help = "List packages", .run = runList});

  Command& update = g.add(
      {.use = "update",
       .short_help = "Change the limits of a package; the disk limit is applied to its accounts at once",
       .run = runUpdate});
  FlagSet& uf = update.flags();
  uf.str(&updateFlags.name, "name", "", "package name");
  // The zero defaults of update are placeholders. given drops them when the flag is absent, so
  // `update --name basic --disk-mb 2048` passes on a disk limit and leaves the other five
  // optionals empty.
  uf.u64(&updateFlags.diskMB, "disk-mb", 0, "disk quota in MB");
  uf.u64(&updateFlags.maxAccesses, "max-accesses", 0, "maximum number of accesses per account");
  uf.u64(&updateFlags.maxShares, "max-shares", 0, "maximum number of public links per account");
  uf.u64(&updateFlags.downKbps, "down-kbps", 0, "download speed, in kilobits per second (0: no limit)");
  uf.u64(&updateFlags.upKbps, "up-kbps", 0, kUpHelp);
  // An explicit empty list is a change too: `--protocols=` passes an empty string, which allows
  // all protocols, while omitting the flag passes nothing.
  uf.str(&updateFlags.protocols, "protocols", "",
         "replace the allowed protocols, each with an optional limit per account, e.g. \"sftp,ftp:3\" (empty: all)");
});

}  // namespace

}  // namespace pelmora::cmd
