/*
 * Turns journal entries, one JSON object per line, into activity events for SSH logins, SFTP
 * sessions and Samba shares. Parse decodes a line and Handle passes it on by its syslog
 * identifier; each handler checks the entry's uid before believing the message, because the
 * identifier can be chosen by the sender. SFTP lines rely on the session opened earlier by the
 * same process, and some Samba downloads are held until a later operation decides about them, so
 * entries must arrive in journal order and Flush must follow the last one. The session table can
 * be encoded as text and decoded again to carry sessions over.
 */
#include "internal/activity/collector.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/activity/vocabulary.h"

namespace pelmora::activity {

namespace {

using std::chrono::system_clock;

// The patterns, each anchored at the start of the trimmed message.
struct Patterns {
  // The address is taken from the last " from <addr> port <n> ssh2" (after
  // it only ": " and key details): a client's user name may itself hold
  // " from 198.51.100.7 port 1", and the greedy login swallows it.
  RE2 sshd{R"re(^(Accepted|Failed) (?:password|publickey|keyboard-interactive/pam) for (.+) from (\S+) port \d+ ssh2(?:: .*)?$)re"};
  // This pattern and the next have no end anchor and are used with PartialMatch, so text after the
  // closing bracket is ignored.
  RE2 opened{R"re(^session opened for local user (\S+) from \[([^\]]+)\])re"};
  RE2 closed{R"re(^session closed for local user (\S+) from \[([^\]]+)\])re"};
  // Names may hold quotes (sftp-server escapes only backslashes and
  // non-printables): the patterns are end-anchored, so what follows a name
  // is the fixed tail of its line.
  RE2 open{R"re(^open "(.*)" flags (\S+) mode \d+$)re"};
  RE2 close{R"re(^close "(.*)" bytes read (\d+) written (\d+)$)re"};
  RE2 remove{R"re(^remove name "(.*)"$)re"};
  RE2 rmdir{R"re(^rmdir name "(.*)"$)re"};
  RE2 mkdir{R"re(^mkdir name "(.*)" mode \d+$)re"};
  RE2 rename{R"re(^(?:posix-)?rename old "(.*)" new "(.*)"$)re"};
  RE2 audit{R"re(^([^|]+)\|([^|]+)\|(\w+)\|ok\|?(.*)$)re"};
};

const Patterns& patterns() {
  // Compiled once, on the first call, and shared by later ones.
  static const Patterns p;
  return p;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Accepts a whole decimal number only: "12x", an empty string and a value beyond int64_t all give
// nullopt.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Returns {is a regular file, could be examined}. lstat does not follow links, so a symbolic link
// counts as examined but not regular.
std::pair<bool, bool> lstatIsFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {false, false};
  return {S_ISREG(st.st_mode), true};
}

// The final element of a path (trailing slashes ignored) contains a "."; the
// empty path counts as ".".
bool lastHasDot(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return true;
  auto slash = p.rfind('/');
  return p.substr(slash == std::string_view::npos ? 0 : slash + 1).find('.') != std::string_view::npos;
}

// Keeps empty parts and gives at least one element even for an empty string, which is what lets
// smb call back() on the result unchecked.
std::vector<std::string> splitBar(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto bar = s.find('|');
    out.emplace_back(s.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    s.remove_prefix(bar + 1);
  }
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Process ids start over after a reboot, so the boot id keeps an old session from being taken for
// a new process's.
std::string sessionKey(const Entry& e) { return e.PID + "|" + e.BootID; }

}  // namespace

namespace {

// journalctl prints one flat object per entry with some 30 fields, of which
// seven are read: a SAX pass takes those without building the whole
// document, which keeps parsing well behind journalctl's own cost.
class EntryReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EntryReader(Entry& e) : e_(e) {}

  bool null() override { return scalar(false); }
  bool boolean(bool) override { return scalar(true); }
  bool number_integer(number_integer_t) override { return scalar(true); }
  bool number_unsigned(number_unsigned_t) override { return scalar(true); }
  bool number_float(number_float_t, const string_t&) override { return scalar(true); }
  bool binary(binary_t&) override { return scalar(true); }
  bool string(string_t& v) override {
    // Depth 1 is the entry object itself; a string inside a nested value is skipped.
    if (depth_ == 1 && field_) *field_ = std::move(v);
    field_ = nullptr;
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    field_ = depth_ == 1 ? fieldFor(k) : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // sawObject_ also rejects a lone string such as "abc", which string() accepts without touching
  // ok_.
  bool ok() const { return ok_ && sawObject_; }

 private:
  std::string* fieldFor(std::string_view k) {
    if (k == "MESSAGE") return &e_.Message;
    if (k == "SYSLOG_IDENTIFIER") return &e_.Identifier;
    if (k == "_PID") return &e_.PID;
    if (k == "__REALTIME_TIMESTAMP") return &e_.Realtime;
    if (k == "__CURSOR") return &e_.Cursor;
    if (k == "_UID") return &e_.UID;
    if (k == "_BOOT_ID") return &e_.BootID;
    return nullptr;
  }
  // A field we read must be a string (a binary value comes as a list of
  // bytes); null counts as absent.
  bool scalar(bool notString) {
    if (depth_ == 0) return ok_ = false;
    if (depth_ == 1 && field_ && notString) return ok_ = false;
    field_ = nullptr;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      if (sawObject_ || !object) return ok_ = false;
      sawObject_ = true;
    } else if (depth_ == 1 && field_) {
      // An array or object in a field we read rejects the whole entry: a MESSAGE given as [72,105]
      // yields no event, and its cursor is not taken either.
      return ok_ = false;
    }
    field_ = nullptr;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Entry& e_;
  // Where the value after the current key goes, or null if the key is not read. It is cleared
  // after each value, so it cannot catch a later one.
  std::string* field_ = nullptr;
  int depth_ = 0;
  bool ok_ = true;
  bool sawObject_ = false;
};

}  // namespace

std::optional<Entry> DecodeEntry(std::string_view line) {
  Entry e;
  EntryReader reader(e);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &reader);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!parsed || !reader.ok()) return std::nullopt;
  return e;
}

std::string StorageRelative(std::string_view account, std::string_view path) {
  const std::string base = "/home/" + std::string(account) + "/storage";
  if (path == base) return "/";
  // The character after the base must be a slash: /home/alice/storage/b becomes /b, while
  // /home/alice/storage2/b is outside the storage and stays whole.
  if (path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/')
    return std::string(path.substr(base.size()));
  return std::string(path);
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[i + 1];
    if (isOctal(c)) {
      int v = 0;
      std::size_t j = i + 1;
      // Takes at most three octal digits: \303 is 3*64 + 0*8 + 3 = 195, the byte 0xC3. Three
      // digits can reach 511, hence the mask below.
      for (int n = 0; n < 3 && j < s.size() && isOctal(s[j]); ++n, ++j) v = v * 8 + (s[j] - '0');
      out += static_cast<char>(v & 0xff);
      // Leaves i on the last digit used, since the loop steps past it.
      i = j - 1;
      continue;
    }
    char plain = 0;
    switch (c) {
      case '\\': plain = '\\'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'a': plain = '\a'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'v': plain = '\v'; break;
      case 's': plain = ' '; break;
      case 'E': plain = '\x1b'; break;
      default: break;
    }
    // For an unknown escape only the backslash is copied here; the next round copies the character
    // after it, so \q stays \q.
    if (plain == 0) {
      out += '\\';
      continue;
    }
    out += plain;
    ++i;
  }
  return out;
}

Collector::Collector(Resolver resolve) : IsFile(lstatIsFile), resolve_(std::move(resolve)) {}

std::vector<Event> Collector::Parse(std::string_view line, std::string* cursor) {
  auto e = DecodeEntry(line);
  if (!e) return {};
  // The cursor moves for a decoded entry even if it makes no event, so entries of no interest are
  // not read again. A line that cannot be decoded leaves it alone.
  if (cursor && !e->Cursor.empty()) *cursor = e->Cursor;
  return Handle(*e);
}

std::vector<Event> Collector::Handle(const Entry& e) {
  const std::string_view msg = trim(e.Message);
  std::optional<Event> ev;
  std::vector<Event> out;
  if (e.Identifier == "sshd" || e.Identifier == "sshd-session")
    ev = ssh(e, msg);
  else if (e.Identifier == "sftp-server")
    ev = sftp(e, msg);
  else if (e.Identifier == "smbd_audit")
    ev = smb(e, msg, out);
  // out may hold released downloads although this entry itself made no event.
  if (!ev) return out;
  // The journal gives microseconds since the epoch. If the value is missing, malformed or not
  // positive, At keeps its default. Released events come before this one in out.
  if (auto us = decimal(e.Realtime); us && *us > 0) ev->At = system_clock::time_point(std::chrono::microseconds(*us));
  out.push_back(std::move(*ev));
  return out;
}

std::vector<Event> Collector::Flush() {
  std::vector<Event> out;
  for (auto& [key, held] : heldDownloads_)
    for (auto& ev : held) out.push_back(std::move(ev));
  heldDownloads_.clear();
  // The table is grouped by connection, so the events have to be put in order of time across
  // connections.
  std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.At < b.At; });
  return out;
}

std::optional<Event> Collector::ssh(const Entry& e, std::string_view msg) {
  // Only sshd itself, which runs as root, may speak for a login.
  if (e.UID != "0") return std::nullopt;
  std::string verb, login, ip;
  if (!RE2::FullMatch(msg, patterns().sshd, &verb, &login, &ip)) return std::nullopt;
  const bool failed = verb == "Failed";
  constexpr std::string_view invalid = "invalid user ";
  // sshd puts "invalid user " before a name the system does not know. Without it the resolver can
  // still find an owner for that login; if it finds none, the attempt is dropped.
  if (failed && login.starts_with(invalid)) login.erase(0, invalid.size());
  auto owner = resolve_ ? resolve_(login) : std::nullopt;
  if (!owner) return std::nullopt;
  Event ev;
  ev.Account = owner->account;
  ev.Source = owner->source;
  ev.Action = failed ? action::LoginFailed : action::Login;
  ev.Login = login;
  ev.IP = ip;
  ev.Failed = failed;
  return ev;
}

std::optional<Event> Collector::sftp(const Entry& e, std::string_view msg) {
  const Patterns& p = patterns();
  std::string user, ip;
  if (RE2::PartialMatch(msg, p.opened, &user, &ip)) {
    auto owner = resolve_ ? resolve_(user) : std::nullopt;
    // The session must be logged under the account's own uid; otherwise another local user could
    // open one in alice's name.
    if (!owner || e.UID != std::to_string(owner->uid)) return std::nullopt;
    sessions_[sessionKey(e)] = SftpSession{owner->account, user, ip, owner->uid, {}};
    // Past the limit the other sessions are dropped and only the new one is kept. It is moved out
    // before the clear, which would destroy it; later lines of the dropped sessions make no
    // events.
    if (sessions_.size() > MaxSessions) {
      SftpSession keep = std::move(sessions_[sessionKey(e)]);
      sessions_.clear();
      sessions_.emplace(sessionKey(e), std::move(keep));
    }
    return std::nullopt;
  }
  auto it = sessions_.find(sessionKey(e));
  if (it == sessions_.end()) return std::nullopt;
  SftpSession& s = it->second;
  // Checked on each line, not only at the opening, since the key holds just process and boot.
  if (e.UID != std::to_string(s.uid)) return std::nullopt;
  if (RE2::PartialMatch(msg, p.closed, &user, &ip)) {
    sessions_.erase(it);
    return std::nullopt;
  }

  Event ev;
  ev.Account = s.account;
  ev.Login = s.login;
  ev.IP = s.ip;
  ev.Source = source::SFTP;
  auto rel = [&](const std::string& raw) { return StorageRelative(s.account, Unescape(raw)); };
  std::string path, flags, other;
  int64_t read = 0, written = 0;
  if (RE2::FullMatch(msg, p.open, &path, &flags)) {
    // An open makes no event yet, because the byte counts come with the close. The path is stored
    // in its relative form, the same one the close looks up.
    if (flags.find("WRITE") != std::string::npos || flags.find("CREATE") != std::string::npos)
      s.writing.insert(rel(path));
    return std::nullopt;
  }
  if (RE2::FullMatch(msg, p.close, &path, &read, &written)) {
    ev.Path = rel(path);
    // The mark is removed whatever the byte counts say, so a later read of the same file is not
    // taken for a write.
    const bool wasWriting = s.writing.erase(ev.Path) > 0;
    // Written bytes win: a file both read and written is one upload, and its read bytes are not
    // reported. With both counts at zero, only a file opened for writing makes an event, as an
    // empty upload; an unread one makes none.
    if (written > 0) {
      ev.Action = action::Upload;
      ev.Bytes = written;
    } else if (read > 0) {
      ev.Action = action::Download;
      ev.Bytes = read;
    } else if (wasWriting) {
      ev.Action = action::Upload;
      ev.Detail = "empty file";
    } else {
      return std::nullopt;
    }
    return ev;
  }
  if (RE2::FullMatch(msg, p.remove, &path)) {
    ev.Action = action::Delete;
    ev.Path = rel(path);
    return ev;
  }
  if (RE2::FullMatch(msg, p.rmdir, &path)) {
    ev.Action = action::Delete;
    ev.Path = rel(path);
    ev.Detail = "folder";
    return ev;
  }
  if (RE2::FullMatch(msg, p.mkdir, &path)) {
    ev.Action = action::Mkdir;
    ev.Path = rel(path);
    return ev;
  }
  if (RE2::FullMatch(msg, p.rename, &path, &other)) {
    ev.Action = action::Rename;
    ev.Path = rel(path);
    ev.Detail = "→ " + rel(other);
    return ev;
  }
  return std::nullopt;
}

std::optional<Event> Collector::smb(const Entry& e, std::string_view msg, std::vector<Event>& released) {
  std::string share, ip, op, rest;
  if (!RE2::FullMatch(msg, patterns().audit, &share, &ip, &op, &rest)) return std::nullopt;
  auto owner = resolve_ ? resolve_(share) : std::nullopt;
  if (!owner) return std::nullopt;
  // smbd runs as root or, on a share, as the share's account.
  if (e.UID != "0" && e.UID != std::to_string(owner->uid)) return std::nullopt;
  const std::vector<std::string> f = splitBar(rest);
  const std::string& last = f.back();
  const std::string connection = share + "|" + ip;
  // An operation other than an open settles the downloads held for this share and address. A
  // delete of the same path discards the held download, leaving just the delete; the others are
  // released ahead of the current event.
  if (op != "openat") {
    if (auto held = heldDownloads_.find(connection); held != heldDownloads_.end()) {
      for (auto& ev : held->second)
        if (!(op == "unlinkat" && ev.Path == StorageRelative(owner->account, last))) released.push_back(std::move(ev));
      heldDownloads_.erase(held);
    }
  }

  Event ev;
  ev.Account = owner->account;
  ev.Source = source::SMB;
  ev.Login = share;
  ev.IP = ip;
  auto rel = [&](const std::string& raw) { return StorageRelative(owner->account, raw); };
  if (op == "openat") {
    // An open needs two parts, the mode and the path.
    if (f.size() < 2) return std::nullopt;
    bool gone = false;
    if (f[0] == "w") {
      ev.Action = action::Upload;
    } else {
      // Directories are opened too and are no downloads. When the file can be examined, its type
      // decides.
      auto [regular, examined] = IsFile ? IsFile(last) : std::pair{false, false};
      if (examined && !regular) return std::nullopt;
      // When it cannot, the name decides: a missing "report.pdf" is taken for a file and held, a
      // missing "reports" for a folder and dropped.
      if (!examined && !lastHasDot(last)) return std::nullopt;
      ev.Action = action::Download;
      gone = !examined;
    }
    // The action is part of the key, so a download shortly after an upload of the same file is
    // still reported.
    if (!once(ev.Action + "|" + share + "|" + ip + "|" + last)) return std::nullopt;
    ev.Path = rel(last);
    if (gone) {
      // A held event leaves through released or Flush and never gets the time Handle sets, so it
      // is stamped here; Flush sorts by it.
      if (auto us = decimal(e.Realtime); us && *us > 0) ev.At = system_clock::time_point(std::chrono::microseconds(*us));
      auto& held = heldDownloads_[connection];
      held.push_back(std::move(ev));
      // A connection that only ever opens, or very many of them, must not
      // hold events without bound: past the limit they go through as they are.
      if (held.size() > MaxHeldDownloads || heldDownloads_.size() > MaxHeldDownloads) {
        for (auto& h : heldDownloads_)
          for (auto& x : h.second) released.push_back(std::move(x));
        // This invalidates the reference held, which must not be used after it.
        heldDownloads_.clear();
      }
      return std::nullopt;
    }
    return ev;
  }
  if (op == "connect") {
    if (!once("connect|" + share + "|" + ip)) return std::nullopt;
    ev.Action = action::Login;
    return ev;
  }
  if (op == "mkdirat") {
    // A folder created under a temporary name is reported when it is renamed, so here it is
    // skipped; the rename below then counts as the mkdir, with the final name.
    if (last.find("::TMPNAME") != std::string::npos) return std::nullopt;
    ev.Action = action::Mkdir;
    ev.Path = rel(last);
    return ev;
  }
  if (op == "renameat") {
    if (f.size() < 2) return std::nullopt;
    if (f[0].find("::TMPNAME") != std::string::npos) {
      ev.Action = action::Mkdir;
      ev.Path = rel(f[1]);
      return ev;
    }
    ev.Action = action::Rename;
    ev.Path = rel(f[0]);
    ev.Detail = "→ " + rel(f[1]);
    return ev;
  }
  if (op == "unlinkat") {
    ev.Action = action::Delete;
    ev.Path = rel(last);
    return ev;
  }
  return std::nullopt;
}

// Tells whether an event with this key should be reported, and remembers it if so. A suppressed
// repeat does not renew the stored time, so steady activity is reported again once SmbWindow has
// passed since the last report. Now, when set, replaces the system clock.
bool Collector::once(const std::string& key) {
  const auto now = Now ? Now() : system_clock::now();
  auto it = smbKeys_.find(key);
  if (it != smbKeys_.end()) {
    const auto since = now - it->second;
    // The lower bound covers a clock set back: after a jump of SmbWindow or more, the old time no
    // longer suppresses anything.
    if (since < SmbWindow && since > -SmbWindow) return false;
  }
  // Emptying the table bounds its memory, at the price that a recent event may be reported a
  // second time.
  if (smbKeys_.size() > MaxSmbKeys) smbKeys_.clear();
  smbKeys_[key] = now;
  return true;
}

// Writes one JSON object keyed like the table, with the paths still open for writing, so that a
// close seen after decoding can still be recognised as an empty upload.
std::string EncodeSessions(const SessionTable& t) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, s] : t)
    doc[key] = {{"account", s.account}, {"login", s.login}, {"ip", s.ip}, {"uid", s.uid}, {"writing", s.writing}};
  // Names are bytes: invalid UTF-8 must not make the dump throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reverses EncodeSessions. Text that is no JSON object gives an empty table, and reading stops at
// MaxSessions entries.
SessionTable DecodeSessions(std::string_view text) {
  SessionTable t;
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return t;
  for (const auto& [key, v] : doc.items()) {
    if (t.size() >= MaxSessions) break;
    try {
      SftpSession s;
      s.account = v.at("account").get<std::string>();
      s.login = v.at("login").get<std::string>();
      s.ip = v.at("ip").get<std::string>();
      s.uid = v.at("uid").get<uint32_t>();
      for (const auto& w : v.at("writing")) s.writing.insert(w.get<std::string>());
      // Added only after all the fields were read, so a damaged entry leaves no half-filled
      // session.
      t.emplace(key, std::move(s));
    } catch (const nlohmann::json::exception&) {
      // A damaged entry is one session less, not a failed run.
    }
  }
  return t;
}

}  // namespace pelmora::activity
