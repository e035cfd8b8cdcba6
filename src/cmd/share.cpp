// The operator's `share` commands, and the flag handling and printing that
// the customer space's share actions (portal_share.cpp) reuse.
#include "cmd/share.h"

#include <utility>

#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/text/go.h"

namespace pelmora::cmd {

namespace {

// Both refusals in expiry() share this code and key, so a caller can match on the key while the
// text says which rule was broken.
std::unexpected<Error> badExpiry(std::string msg) {
  return fail("validation_error", "invalid_share_expiry", std::move(msg));
}

// An empty line and an immediate end of input both count as no password and are refused, so a
// requested protection can't silently turn into an open link. Blanks around the password belong to
// it; only the line end is dropped.
Result<std::string> stdinPassword(int fd) {
  std::string pw = readStdinLine(fd);
  if (pw.empty()) return fail("validation_error", "invalid_share_password", "the password must be given on stdin");
  return pw;
}

share::Env hostEnv() { return share::HostEnv(); }

// The flag sets keep the addresses of these objects, so they have to live as long as the command
// tree. Create and update need one each: both bind names such as --label, and a shared object
// would mix their values and defaults.
ShareFlags createFlags;
ShareFlags updateFlags;
std::string listAccount;
std::string createAccount;
std::string deleteID;

// Without --account the string stays empty, which asks for the links of all accounts.
Status runList(Command&, const Args&) {
  return PrintShare(share::List(listAccount, Audience::Operator, installedDB, hostEnv()));
}

Status runCreate(Command&, const Args&) {
  // The clock is read here and passed in, so that spec() and expiry() work from one fixed moment
  // and a test can supply its own.
  auto spec = createFlags.spec(createAccount, std::chrono::system_clock::now());
  // Bad flags end the command here, before share::Create is called with the database opener.
  if (!spec) return fail(spec.error());
  return PrintShare(share::Create(*spec, installedDB, hostEnv()));
}

Status runUpdate(Command& c, const Args&) {
  // Needs the command as well as the flags, because only the command knows which flags were typed.
  auto ch = updateFlags.changes(c, std::chrono::system_clock::now());
  if (!ch) return fail(ch.error());
  return PrintShare(share::Update(updateFlags.id, "", *ch, installedDB, hostEnv()));
}

Status runDelete(Command&, const Args&) { return PrintShare(share::Delete(deleteID, "", installedDB)); }

const Registrar reg([](Tree& t) {
  Command& g = t.group("share");

  Command& list = g.add({.use = "list",
                         .short_help = "List the public links, of one account or of all of them",
                         .run = runList});
  list.flags().str(&listAccount, "account", "", "only the links of this account");

  Command& create = g.add({.use = "create", .short_help = "Create a public link for an account", .run = runCreate});
  create.flags().str(&createAccount, "account", "", "the account the link belongs to");
  createFlags.bind(create, ShareFlags::Use::Create);

  Command& update = g.add({.use = "update",
                           .short_help = "Change the limits, the password or the state of a link",
                           .run = runUpdate});
  updateFlags.bind(update, ShareFlags::Use::Update);

  Command& del = g.add({.use = "delete", .short_help = "Delete a link: it stops answering at once", .run = runDelete});
  del.flags().str(&deleteID, "id", "", "link id");
});

}  // namespace

// Registers the addresses of this object's own fields, so the object must neither move nor go away
// while the command is in use. Flags outside the branch belong to both commands; a flag bound for
// one use only leaves its field at the initial value in the other.
void ShareFlags::bind(Command& c, Use use) {
  FlagSet& f = c.flags();
  if (use == Use::Create) {
    // The default comes from this binding: the field itself starts empty, so a ShareFlags that was
    // never bound for Create has no kind.
    f.str(&kind, "kind", "download",
          "\"download\" (a file or folder is given) or \"upload\" (a folder receives files)");
    f.str(&path, "path", "", "file or folder, relative to the storage");
  } else {
    f.str(&id, "id", "", "link id");
    f.str(&state, "state", "", "\"enable\" or \"disable\"");
    f.boolean(&clearPassword, "clear-password", false, "remove the password");
    f.boolean(&clearExpiry, "clear-expiry", false, "remove the expiry");
    f.boolean(&resetCounters, "reset-counters", false, "start the download and upload counts again");
  }
  f.str(&label, "label", "", "a name for the owner's list");
  f.str(&ips, "allowed-ips", "",
        "addresses or networks allowed to use the link, separated by commas (empty: everyone)");
  f.str(&expiresAt, "expires-at", "", "expiry as RFC 3339, e.g. 2026-12-31T23:59:00Z");
  f.u64(&expiresInHours, "expires-in-hours", 0, "expire after this many hours");
  // For these limits 0 is a real setting and also the default. A create can treat the two alike;
  // an update can't, which is why changes() asks whether the flag was given.
  f.u64(&maxDownloads, "max-downloads", 0, "download: how many downloads (0: no limit)");
  f.u64(&maxFiles, "max-files", 0, "upload: how many files (0: no limit)");
  f.u64(&maxFileMB, "max-file-mb", 0, "upload: largest file, in MB (0: no limit)");
  f.u64(&maxTotalMB, "max-total-mb", 0, "upload: all files together, in MB (0: no limit)");
  f.u64(&maxKbps, "max-kbps", 0,
        "speed limit of the link, in kilobits per second (0: the account's own limit only)");
  // The two password flags don't exclude each other here: when both are given, spec() and
  // changes() pass both on to the share operation.
  f.boolean(&passwordStdin, "password-stdin", false, "protect the link with the password read from stdin");
  f.boolean(&generatePassword, "generate-password", false,
            "protect the link with a generated password (shown once)");
}

// Has three outcomes: an error, a success holding a time, and a success holding an empty optional
// when no expiry was asked for. Callers must check the Result first and the optional after it.
Result<std::optional<std::chrono::system_clock::time_point>> ShareFlags::expiry(
    std::chrono::system_clock::time_point now) const {
  // Any text here settles the matter, so the hours are not even checked: a valid --expires-at
  // together with --expires-in-hours=87601 succeeds. An empty value counts as not given.
  if (!expiresAt.empty()) {
    auto t = text::parseRfc3339(expiresAt);
    if (!t) return badExpiry("--expires-at must be RFC 3339");
    return std::optional<std::chrono::system_clock::time_point>(*t);
  }
  // Zero means no expiry, not a link that expires at once.
  if (expiresInHours == 0) return std::optional<std::chrono::system_clock::time_point>();
  // Has to come before the conversion below: the flag is an unsigned 64-bit number, and a huge
  // value would not fit the signed duration or would overflow the sum. 87600 passes and gives now
  // + 87600 hours; 87601 is refused.
  if (expiresInHours > MaxShareExpiryHours) return badExpiry("the expiry is too far away");
  return std::optional<std::chrono::system_clock::time_point>(now + std::chrono::hours(expiresInHours));
}

Result<share::ShareSpec> ShareFlags::spec(const std::string& owner, std::chrono::system_clock::time_point now,
                                          int stdinFd) const {
  // Checked before the password, so a wrong expiry fails without consuming a line of stdin.
  auto exp = expiry(now);
  if (!exp) return fail(exp.error());
  // Copies the flags without weighing them against each other: an upload with --max-downloads=6
  // keeps the 6. Password is left out and stays empty unless the block below fills it.
  share::ShareSpec s{.Account = owner,
                     .Kind = kind,
                     .Path = path,
                     .Label = label,
                     .GeneratePassword = generatePassword,
                     .IPs = ips,
                     .ExpiresAt = *exp,
                     .MaxDownloads = maxDownloads,
                     .MaxFiles = maxFiles,
                     .MaxFileMB = maxFileMB,
                     .MaxTotalMB = maxTotalMB,
                     .MaxKbps = maxKbps};
  if (passwordStdin) {
    auto pw = stdinPassword(stdinFd);
    if (!pw) return fail(pw.error());
    s.Password = std::move(*pw);
  }
  return s;
}

// The command must be the one this object was bound to, since changed() answers for that command's
// flags. As in spec(), the expiry is checked before stdin is read.
Result<share::ShareChanges> ShareFlags::changes(const Command& c, std::chrono::system_clock::time_point now,
                                                int stdinFd) const {
  auto exp = expiry(now);
  if (!exp) return fail(exp.error());
  // These fields are passed on whether given or not. --expires-in-hours=0 yields the same empty
  // ExpiresAt as leaving the flag out, so removing an expiry needs its own ClearExpiry.
  share::ShareChanges ch{.ExpiresAt = *exp,
                         .ClearExpiry = clearExpiry,
                         .State = state,
                         .GeneratePassword = generatePassword,
                         .ClearPassword = clearPassword,
                         .ResetCounters = resetCounters};
  // From here on a field is set only when its flag was typed, because "" and 0 are values an
  // operator may want: --max-downloads=0 lifts the limit, while leaving it out keeps MaxDownloads
  // unset. A new optional setting needs the same test, or each update would reset it.
  if (c.changed("label")) ch.Label = label;
  if (c.changed("allowed-ips")) ch.IPs = ips;
  if (c.changed("max-downloads")) ch.MaxDownloads = maxDownloads;
  if (c.changed("max-files")) ch.MaxFiles = maxFiles;
  if (c.changed("max-file-mb")) ch.MaxFileMB = maxFileMB;
  if (c.changed("max-total-mb")) ch.MaxTotalMB = maxTotalMB;
  if (c.changed("max-kbps")) ch.MaxKbps = maxKbps;
  if (passwordStdin) {
    auto pw = stdinPassword(stdinFd);
    if (!pw) return fail(pw.error());
    ch.Password = std::move(*pw);
  }
  return ch;
}

// Takes success and error alike, so a handler can wrap it directly around the call of a share
// operation.
Status PrintShare(Result<Report> report) { return PrintReport("share", std::move(report)); }

}  // namespace pelmora::cmd
