/*
 * Manages how root gets in over SSH: the authorized keys, the password and its use for logins, and
 * root's own key pair. Reads combine the key file, the last uses found in the logs and the
 * settings printed by sshd -T. Changes to the key file, the sshd drop-in or the key pair take a
 * lock on the folder concerned, then read, check and replace. External programs and paths come
 * through the Layout, partly as replaceable functions. A change to the password login is checked
 * with sshd before the reload and undone if a later step fails.
 */
#include "core/rootaccess/rootaccess.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/fd.h"
#include "core/file.h"
#include "core/sshkey/keypair.h"
#include "core/text/go.h"

namespace pelmora::rootaccess {

namespace fs = std::filesystem;

namespace {

// Bounds the memory one log line can take. A longer line ends its source, see sourceScanner.
constexpr std::size_t kLogLineMax = 64 * 1024;
constexpr std::size_t kPubReadMax = 4096;
// A change waits this long for another one under way (each takes a few
// program runs) before it gives up.
constexpr std::chrono::seconds kLockWait{60};

// Splits at blanks and at the ASCII controls from tab to carriage return; runs of them give no
// empty words. The results are views into s, so the text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    std::size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Folds ASCII letters only, independent of the locale, which suits sshd keywords.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Makes the folder with the mode when it is missing, then sets the mode
// (a folder made under a umask, or left wider by hand, gets it too).
pelmora::Status ensureDir(const fs::path& dir, mode_t mode) {
  // EEXIST is accepted without a look at what is there. The chmod that follows then brings an
  // existing folder to the wanted mode.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + dir.string(), errno));
  if (::chmod(dir.c_str(), mode) != 0) return fail(errnoError("chmod " + dir.string(), errno));
  return ok();
}

// Makes the folder with the mode when it is missing (set after the mkdir,
// which the umask narrows); a folder that stands keeps the mode it has: the
// host's sshd_config.d is the system's, not ours to widen or narrow.
pelmora::Status makeDir(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST) return ok();
    return fail(errnoError("mkdir " + dir.string(), errno));
  }
  // mkdir's mode is reduced by the umask, 0755 under umask 077 becoming 0700, so it is set again
  // on the folder just made.
  if (::chmod(dir.c_str(), mode) != 0) return fail(errnoError("chmod " + dir.string(), errno));
  return ok();
}

// An exclusive flock on a folder, held while the caller reads, changes and
// replaces a file in it. The lock goes with the descriptor.
class DirLock {
 public:
  // The folder must exist already. It is locked rather than the file because the file is replaced,
  // and a lock on the old file would not hold off someone who opens the new one.
  static Result<DirLock> take(const fs::path& dir) {
    auto fd = lockFolder(dir.string(), LockWait::upTo(kLockWait));
    // Running out of the wait gets its own message, as trying again later can help there; other
    // failures carry their system error.
    if (!fd && fd.error().step == LockFailure::Step::Held)
      return fail("lock " + dir.string() + ": another change is still under way");
    if (!fd) return fail(fd.error().error(dir.string()));
    DirLock l;
    l.fd_ = std::move(*fd);
    return l;
  }

 private:
  Fd fd_;
};

// A Layout without the function yields no uses, so its keys look unused.
Uses callLastUses(const Layout& l) { return l.LastUsesFunc ? l.LastUsesFunc(l) : Uses{}; }

// The keys of the lines, without their last uses.
std::vector<Key> keysOf(const Layout& l, const std::vector<std::string>& lines) {
  std::vector<Key> keys;
  for (const auto& line : lines)
    if (auto k = parseKey(l, line)) keys.push_back(std::move(*k));
  return keys;
}

// The Layout's folder wins, then a non-empty TMPDIR, then /tmp.
fs::path tempFolder(const Layout& l) {
  if (!l.tempDir.empty()) return l.tempDir;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

// Scans the lines of one source into the map until a line over the limit
// (handed over cut) ends the source.
runner::LineSink sourceScanner(Uses& into, bool& ended) {
  // The sink holds references to both arguments, so they must live as long as it is called. ended
  // stays true once set, and the lines after it are ignored.
  return [&into, &ended](std::string_view line, bool cut) {
    if (ended || cut) {
      ended = true;
      return;
    }
    scanLine(line, into);
  };
}

// Feeds a file to the scanner in pieces.
void scanFile(const fs::path& path, Uses& into) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A log that is missing or unreadable is no error; it adds no uses.
  if (!fd) return;
  bool ended = false;
  const runner::LineSink sink = sourceScanner(into, ended);
  runner::LineSplitter split(sink, kLogLineMax);
  char buf[16384];
  while (!ended) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read broken off by a signal has moved no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    split.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // An ended source has nothing more to give, so the rest is flushed only after a normal end or a
  // read error.
  if (!ended) split.finish();
}

// prohibit-password refuses the password for root but still lets keys in, so turning the password
// login off does not shut root out entirely.
std::string dropInContent(bool enabled) {
  std::string s(DropInComment);
  s += "\nPermitRootLogin ";
  s += enabled ? "yes" : "prohibit-password";
  s += "\n";
  return s;
}

// Puts the drop-in back as it was before a change: its old bytes, or no
// file when there was none. A failure here cannot be reported better than
// the one that made the restore necessary.
void restoreDropIn(const Layout& l, const std::optional<std::string>& before) {
  if (before)
    (void)replaceFile(l.dropIn.string(), *before, {.newMode = 0644});
  else
    ::unlink(l.dropIn.c_str());
}

}  // namespace

// Looks for sshd on the PATH first, then at the Layout's fallback path, and returns its output,
// stdout and stderr together. Only a program that is missing or could not be run carries
// ErrSSHNotPresent. One that ran and failed returns its own text, so callers can tell a broken
// configuration from an absent server.
Result<std::string> runSSHD(const Layout& l, const std::vector<std::string>& args) {
  std::string program;
  if (auto found = runner::lookPath("sshd")) {
    program = *found;
  } else if (::access(l.sshdFallback.c_str(), X_OK) == 0) {
    program = l.sshdFallback.string();
  } else {
    return fail(Error("exec: \"sshd\": executable file not found in $PATH", ErrSSHNotPresent));
  }
  // sshd refuses to check or print its settings without this folder, which
  // the service makes at its start; a stopped service leaves it missing.
  if (::mkdir(l.privsepDir.c_str(), 0755) == 0) ::chmod(l.privsepDir.c_str(), 0755);

  runner::Cmd cmd{.argv = {program}};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(30);
  auto out = l.runner->run(cmd);
  if (!out) return fail(std::move(out.error()).mark(ErrSSHNotPresent));
  if (!runner::succeeded(*out)) {
    std::string text = text::trimSpace(out->combined());
    if (text.empty()) text = runner::describeFailure("sshd", *out);
    return fail(text);
  }
  return out->combined();
}

// ssh-keygen is given a file, so the line goes into a temporary one; the second word of the output
// is the fingerprint. From "256 SHA256:abc me@host (ED25519)" the result is "SHA256:abc". A
// failing ssh-keygen is what marks a line as no valid key.
Result<std::string> fingerprint(const Layout& l, const std::string& line) {
  std::string path = (tempFolder(l) / "tarnvale-sshkey-XXXXXX.pub").string();
  // The 4 is the length of ".pub", which mkstemps leaves alone. It writes the chosen name into
  // path, so the code below must use path as it is after this call.
  Fd fd(::mkstemps(path.data(), 4));
  if (!fd) return fail(errnoError("create temporary key file", errno));
  // Declared once the file exists, so each return from here on removes it.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from what is done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoError("write " + path, errno));
    done += static_cast<std::size_t>(n);
  }
  // Closed before ssh-keygen reads the file, so that a late write error is seen. release gives up
  // the descriptor first, which keeps fd from closing it a second time.
  if (::close(fd.release()) != 0) return fail(errnoError("close " + path, errno));

  auto out = l.runner->run({.argv = {"ssh-keygen", "-lf", path}, .timeout = std::chrono::seconds(30)});
  if (!out) {
    std::string text = "not a valid SSH public key: " + out.error().message();
    return fail(rewrap(std::move(out.error()), std::move(text)));
  }
  const std::string text = text::trimSpace(out->combined());
  if (!runner::succeeded(*out)) return fail("not a valid SSH public key: " + text);
  auto w = words(out->out);
  if (w.size() < 2) return fail("unexpected ssh-keygen output: " + text);
  return std::string(w[1]);
}

// The unit is called ssh on some distributions and sshd on others. The first reload that works
// ends the search; both must fail for an error.
pelmora::Status reloadSSH(const Layout& l) {
  for (const char* unit : {"ssh", "sshd"}) {
    auto out = l.runner->run({.argv = {"systemctl", "reload", unit}, .timeout = std::chrono::seconds(60)});
    if (out && runner::succeeded(*out)) return ok();
  }
  return fail("could not reload the SSH service");
}

// Records a root login by key under its fingerprint: the first word of the line as the time, and
// the address after "from". Other lines are ignored. A later line for the same key overwrites the
// earlier one, so sources must be fed oldest first.
void scanLine(std::string_view line, Uses& into) {
  static const RE2 accepted(R"(Accepted publickey for root from (\S+) port \d+ ssh2: \S+ (SHA256:\S+))");
  std::string ip, fp;
  if (!RE2::PartialMatch(line, accepted, &ip, &fp)) return;
  auto w = words(line);
  into[fp] = Use{.At = w.empty() ? std::string() : std::string(w[0]), .IP = ip};
}

// The journal is preferred. The log files are read only when it fails or shows no root login by
// key, so the two are never mixed.
Uses lastUses(const Layout& l) {
  Uses found;
  {
    // The journal's lines count only when journalctl ends well: a failing
    // one may have printed anything.
    Uses journal;
    bool ended = false;
    const runner::LineSink sink = sourceScanner(journal, ended);
    auto out = l.runner->stream({.argv = {"journalctl", "-u", "ssh", "-u", "sshd", "--no-pager", "-o", "short-iso",
                                          "--since", "180 days ago"},
                                 .timeout = std::chrono::seconds(60)},
                                sink, {.maxLine = kLogLineMax});
    if (out && runner::succeeded(*out)) found = std::move(journal);
  }
  if (!found.empty()) return found;
  // The rotated log holds the older lines and must come first, so that the current log overwrites
  // them with newer uses.
  scanFile(l.authLog.string() + ".1", found);
  scanFile(l.authLog, found);
  return found;
}

// Reads "keyword value" lines with case folded, so "PermitRootLogin Yes" gives permit "yes".
// Keywords other than these two and lines without a value are skipped, and a field whose keyword
// does not appear keeps its default.
Effective parseEffective(std::string_view sshdT) {
  Effective e;
  std::size_t start = 0;
  // The end of the text counts as a line end, so a last line without a newline is read; start then
  // becomes size + 1 and stops the loop.
  while (start <= sshdT.size()) {
    std::size_t end = sshdT.find('\n', start);
    if (end == std::string_view::npos) end = sshdT.size();
    auto w = words(sshdT.substr(start, end - start));
    if (w.size() >= 2) {
      const std::string key = lower(w[0]);
      if (key == "permitrootlogin") e.permit = lower(w[1]);
      else if (key == "passwordauthentication") e.pwAuth = lower(w[1]);
    }
    start = end + 1;
  }
  return e;
}

// Asks sshd for the settings it would apply, not just for what one file says. ErrSSHNotPresent is
// passed on bare because callers treat it as a state of the machine; other errors name the
// command.
Result<Effective> effective(const Layout& l) {
  auto out = l.SSHD(l, {"-T"});
  if (!out) {
    if (out.error().is(ErrSSHNotPresent)) return fail(Error(ErrSSHNotPresent));
    return fail(wrap(std::move(out.error()), "sshd -T"));
  }
  return parseEffective(*out);
}

// Both settings must be exactly "yes". With permit "prohibit-password" and pwAuth "yes" the answer
// is false.
bool PasswordLogin(std::string_view permit, std::string_view pwAuth) { return permit == "yes" && pwAuth == "yes"; }

// A missing file means no lines. Trailing newlines are dropped and comments and blank lines inside
// are kept, so that writeLines can put them back. An empty file gives one empty line, which
// parseKey passes over.
Result<std::vector<std::string>> readLines(const Layout& l) {
  auto bytes = readWholeFile(l.authorizedKeys.string());
  if (!bytes) {
    if (bytes.error().err == ENOENT) return std::vector<std::string>{};
    return fail(bytes.error().error());
  }
  std::string_view s = *bytes;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      break;
    }
    lines.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The folder and a new file are open to the owner alone; sshd by default ignores keys that others
// could write. The whole content goes through replaceFile, so callers must hold the lock from
// their read up to here.
pelmora::Status writeLines(const Layout& l, const std::vector<std::string>& lines) {
  if (auto st = ensureDir(l.authorizedKeys.parent_path(), 0700); !st) return st;
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  if (auto st = replaceFile(l.authorizedKeys.string(), content, {.newMode = 0600}); !st)
    return fail(st.error().error());
  return ok();
}

// Blank lines, comments and lines without a fingerprint give nullopt. The type is the first word
// with a known prefix, which steps over options: "no-pty ssh-ed25519 AAAA my laptop" has type
// "ssh-ed25519", and its comment starts two words later, after the key data, as "my laptop".
std::optional<Key> parseKey(const Layout& l, std::string_view line) {
  const std::string t = text::trimSpace(line);
  if (t.empty() || t[0] == '#') return std::nullopt;
  auto fp = l.Fingerprint(l, t);
  if (!fp) return std::nullopt;
  Key k{.Fingerprint = std::move(*fp), .PublicKey = t};
  auto w = words(t);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string_view word = w[i];
    if (!(word.starts_with("ssh-") || word.starts_with("ecdsa-") || word.starts_with("sk-"))) continue;
    k.Type = std::string(word);
    for (std::size_t j = i + 2; j < w.size(); ++j) {
      if (!k.Comment.empty()) k.Comment += ' ';
      k.Comment += w[j];
    }
    break;
  }
  return k;
}

Result<std::vector<Key>> ListKeys(const Layout& l) {
  auto lines = readLines(l);
  if (!lines) return fail(std::move(lines.error()));
  std::vector<Key> keys = keysOf(l, *lines);
  // Without keys there is nothing to match, which saves the search through the logs.
  if (keys.empty()) return keys;
  const Uses uses = callLastUses(l);
  for (auto& k : keys) {
    auto it = uses.find(k.Fingerprint);
    if (it == uses.end()) continue;
    k.LastUsed = it->second.At;
    k.LastIP = it->second.IP;
  }
  return keys;
}

// Without an SSH server the key counts are still returned, with SSHInstalled left unset; other
// sshd failures are errors.
Result<Status> GetStatus(const Layout& l) {
  auto keys = ListKeys(l);
  if (!keys) return fail(std::move(keys.error()));
  Status s;
  s.KeyCount = static_cast<long>(keys->size());
  for (const auto& k : *keys)
    if (!k.LastUsed.empty()) ++s.UsedKeyCount;
  auto eff = effective(l);
  if (!eff) {
    if (eff.error().is(ErrSSHNotPresent)) return s;
    return fail(std::move(eff.error()));
  }
  s.SSHInstalled = true;
  s.PermitRootLogin = eff->permit;
  s.PasswordAuth = eff->pwAuth;
  s.PasswordLoginEnabled = PasswordLogin(eff->permit, eff->pwAuth);
  return s;
}

// The key is checked before the lock is taken, so a bad one touches no file. The duplicate check
// compares fingerprints under the lock: the same key with another comment is refused, and two
// additions at once cannot both pass.
Result<Key> AddKey(const std::string& publicKey, const Layout& l) {
  const std::string t = text::trimSpace(publicKey);
  // Trimming has removed line ends at the edges, so one found here is inside the text and would
  // add a second line to the key file.
  if (t.find_first_of("\r\n") != std::string::npos) return fail("the key must be a single line");
  auto key = parseKey(l, t);
  if (!key) return fail("not a valid SSH public key (type, key, optional comment; no options)");

  if (auto st = ensureDir(l.authorizedKeys.parent_path(), 0700); !st) return fail(std::move(st.error()));
  auto lock = DirLock::take(l.authorizedKeys.parent_path());
  if (!lock) return fail(std::move(lock.error()));
  auto lines = readLines(l);
  if (!lines) return fail(std::move(lines.error()));
  for (const auto& k : keysOf(l, *lines))
    if (k.Fingerprint == key->Fingerprint) return fail("this key is already authorized for root");
  lines->push_back(t);
  if (auto st = writeLines(l, *lines); !st) return fail(std::move(st.error()));
  return *key;
}

pelmora::Status DeleteKey(const std::string& fp, const Layout& l) {
  std::optional<DirLock> lock;
  // Without the folder there is nothing to lock; readLines then finds no file and the result is
  // ErrKeyNotFound.
  if (fs::is_directory(l.authorizedKeys.parent_path())) {
    auto taken = DirLock::take(l.authorizedKeys.parent_path());
    if (!taken) return fail(std::move(taken.error()));
    lock = std::move(*taken);
  }
  auto lines = readLines(l);
  if (!lines) return fail(std::move(lines.error()));
  std::vector<std::string> kept;
  bool dropped = false;
  long keysLeft = 0;
  // Every line with the fingerprint goes, not just the first. Lines that are no key are kept but
  // not counted, so a file left with comments only counts as having no keys.
  for (auto& line : *lines) {
    auto k = parseKey(l, line);
    if (k && k->Fingerprint == fp) {
      dropped = true;
      continue;
    }
    if (k) ++keysLeft;
    kept.push_back(std::move(line));
  }
  if (!dropped) return fail(Error(ErrKeyNotFound));
  if (keysLeft == 0) {
    auto eff = effective(l);
    if (!eff && !eff.error().is(ErrSSHNotPresent)) return fail(std::move(eff.error()));
    // Refuses to remove root's last way in. With "prohibit-password" and no key left nobody could
    // log in as root. With "no" root is shut out already, and with a working password login or no
    // SSH server the key may go.
    if (eff && !PasswordLogin(eff->permit, eff->pwAuth) && eff->permit != "no") return fail(Error(ErrLastKey));
  }
  return writeLines(l, kept);
}

pelmora::Status SetPasswordLogin(bool enabled, bool acknowledgeUntested, const Layout& l) {
  // Only turning the password login off can lock root out, so only then must a key exist, and one
  // must have been used unless the caller takes the risk.
  if (!enabled) {
    auto keys = ListKeys(l);
    if (!keys) return fail(std::move(keys.error()));
    if (keys->empty()) return fail(Error(ErrNoKey));
    bool used = false;
    for (const auto& k : *keys) used = used || !k.LastUsed.empty();
    if (!used && !acknowledgeUntested) return fail(Error(ErrKeyNeverUsed));
  }
  // Runs before any file is written, so a missing server or an already broken configuration stops
  // here and is not blamed on the drop-in.
  if (auto eff = effective(l); !eff) return fail(std::move(eff.error()));

  if (auto st = makeDir(l.dropIn.parent_path(), 0755); !st) return st;
  auto lock = DirLock::take(l.dropIn.parent_path());
  if (!lock) return fail(std::move(lock.error()));
  // What the restore puts back. A drop-in that is there but cannot be read
  // would be lost by a restore that removes it: such a change stops here.
  std::optional<std::string> before;
  if (auto bytes = readWholeFile(l.dropIn.string())) {
    before = std::move(*bytes);
  } else if (bytes.error().err != ENOENT) {
    return fail(bytes.error().error());
  }

  if (auto st = replaceFile(l.dropIn.string(), dropInContent(enabled), {.newMode = 0644}); !st)
    return fail(st.error().error());
  // The service still runs with its old settings at this point, so a drop-in that sshd rejects can
  // be taken back without anyone noticing.
  if (auto t = l.SSHD(l, {"-t"}); !t) {
    restoreDropIn(l, before);
    return fail(wrap(std::move(t.error()), "sshd -t"));
  }
  auto eff = effective(l);
  if (!eff) {
    restoreDropIn(l, before);
    return fail(std::move(eff.error()));
  }
  // A valid file is not yet an effective one, since another setting may win. With enabled true and
  // passwordauthentication "no" the verdict is false, so the drop-in is put back.
  if (PasswordLogin(eff->permit, eff->pwAuth) != enabled) {
    restoreDropIn(l, before);
    return fail(Error(ErrNotEffective));
  }
  // Comes last, once the files are known to give the wanted result.
  if (auto st = l.Reload(l); !st) {
    restoreDropIn(l, before);
    return st;
  }
  return ok();
}

// The password goes through standard input, because arguments can be seen in the process list.
pelmora::Status SetPassword(const std::string& password, const Layout& l) {
  auto out = l.runner->run(
      {.argv = {"chpasswd"}, .stdinData = "root:" + password + "\n", .timeout = std::chrono::seconds(60)});
  return runner::checked("chpasswd", out);
}

// Keeps letters, digits and . _ @ - from the host name and drops the rest: "web 1!" gives
// "root@web1", an empty name just "root@".
std::string identityComment(std::string_view hostName) {
  std::string out = "root@";
  for (char c : hostName)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '@' || c == '-')
      out += c;
  return out;
}

namespace {

// The first line of at most the first bytes of the file, trimmed; the errno
// of a failed open or read.
std::expected<std::string, int> readFirstLine(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string buf(kPubReadMax, '\0');
  std::size_t got = 0;
  // Reads until the buffer is full or the file ends, as one read may return less than the file
  // holds.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return text::trimSpace(std::string_view(buf).substr(0, buf.find('\n')));
}

}  // namespace

// The public key comes from the .pub file or, when that is missing, is derived from the private
// key. Text that yields no fingerprint leaves Exists false rather than failing.
Result<Identity> GetIdentity(const Layout& l) {
  const fs::path priv = l.identityDir / "id_ed25519";
  const fs::path pub = l.identityDir / "id_ed25519.pub";
  Identity id{.Path = priv.string()};
  struct stat st{};
  // lstat does not follow links, so a symbolic link does not count as a private key.
  id.PrivateExists = ::lstat(priv.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  std::string text;
  if (auto line = readFirstLine(pub)) {
    text = std::move(*line);
  } else if (line.error() != ENOENT) {
    return fail(errnoError("read " + pub.string(), line.error()));
  } else if (id.PrivateExists) {
    // -P passes the passphrase as an argument, so ssh-keygen does not stop to prompt for it. A
    // failure leaves text empty.
    auto out = l.runner->run({.argv = {"ssh-keygen", "-y", "-P", "", "-f", priv.string()},
                              .timeout = std::chrono::seconds(30)});
    if (out && runner::succeeded(*out))
      text = text::trimSpace(std::string_view(out->out).substr(0, out->out.find('\n')));
  }
  // The length 2 is needed to have the NUL in the set; as a plain C string it would end after the
  // carriage return.
  if (text.empty() || text.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) return id;
  auto fp = l.Fingerprint(l, text);
  if (!fp) return id;
  id.Exists = true;
  id.PublicKey = std::move(text);
  id.Fingerprint = std::move(*fp);
  return id;
}

// Makes a new pair under the lock and returns it as read back from disk, so success means that the
// files in place are usable.
Result<Identity> GenerateIdentity(const Layout& l) {
  if (auto st = ensureDir(l.identityDir, 0700); !st) return fail(std::move(st.error()));
  auto lock = DirLock::take(l.identityDir);
  if (!lock) return fail(std::move(lock.error()));

  // The size passed is one less than the buffer, so the zeroed last byte ends the name even if
  // gethostname cuts it.
  char host[256] = {};
  const std::string comment =
      ::gethostname(host, sizeof host - 1) == 0 ? identityComment(host) : std::string("root@");

  // The new pair is made aside and renamed in, so a failed ssh-keygen (or
  // any step before the renames) leaves root's pair as it was.
  auto keygen = [&](const std::string& newKey) {
    return runner::Cmd{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", newKey},
                       .timeout = std::chrono::seconds(60)};
  };
  if (auto st = sshkey::makeKeyPair(*l.runner, {.privateKey = l.identityDir / "id_ed25519",
                                                .keygen = keygen,
                                                .order = sshkey::RenameOrder::PrivateFirst,
                                                .asideMark = ".new-",
                                                .publicMode = 0644});
      !st)
    return fail(std::move(st.error()));

  auto id = GetIdentity(l);
  if (!id) return id;
  if (!id->Exists) return fail("the key was created but could not be read back");
  return id;
}

}  // namespace pelmora::rootaccess
