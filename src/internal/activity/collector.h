// The journal collector: turns what sshd, sftp-server and Samba's audit
// module wrote to the system journal into account events. It runs no program
// and stores nothing; `activity collect` feeds it journalctl's JSON lines in
// journal order and stores what it yields.
//
// Only journald's trusted fields say who wrote a line: anyone may log under
// the identifier "sshd", so an sshd line counts only from uid 0, an audit line
// only from 0 or the share account's uid, an sftp-server line only from the
// session account's uid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "internal/activity/event.h"

namespace pelmora::activity {

// Who a login name belongs to: the account, the source its sshd lines are
// recorded under ("ssh" for the account's own user, the protocol of an
// access) and the uid its Linux user runs as (an access shares its
// account's).
struct Owner {
  std::string account{};
  std::string source{};
  uint32_t uid = 0;
};
using Resolver = std::function<std::optional<Owner>(std::string_view login)>;

// The fields read from one entry of journalctl's JSON form; every value is
// text as journalctl writes it ("" when absent).
struct Entry {
  std::string Message;     // MESSAGE
  std::string Identifier;  // SYSLOG_IDENTIFIER
  std::string PID;         // _PID
  std::string Realtime;    // __REALTIME_TIMESTAMP, microseconds since the epoch
  std::string Cursor;      // __CURSOR
  std::string UID;         // _UID, set by journald itself
  std::string BootID;      // _BOOT_ID
};

// Decodes one JSON line; nothing when it is not a JSON object or one of the
// fields read is not a string (journalctl writes binary values as arrays).
std::optional<Entry> DecodeEntry(std::string_view line);

// An sftp session seen opening: keyed by process id and boot id, since a
// process id is reused after a reboot.
struct SftpSession {
  std::string account;
  std::string login;  // the Linux user of the session
  std::string ip;
  uint32_t uid = 0;
  std::set<std::string> writing;  // opened for writing, not yet closed
};
using SessionTable = std::unordered_map<std::string, SftpSession>;

inline constexpr std::size_t MaxSessions = 5000;
inline constexpr std::size_t MaxSmbKeys = 20000;
inline constexpr std::size_t MaxHeldDownloads = 1000;
inline constexpr std::chrono::minutes SmbWindow{5};

class Collector {
 public:
  // (is a regular file, could be examined) of a path, not following a final
  // link.
  using IsFileFn = std::function<std::pair<bool, bool>(const std::string& path)>;

  // NewCollector: the default IsFile and clock, empty tables.
  explicit Collector(Resolver resolve);

  // Decodes the line and handles it; a line that does not decode yields none.
  // The entry's cursor is written to *cursor when given and not empty.
  std::vector<Event> Parse(std::string_view line, std::string* cursor = nullptr);
  // The entry's event, and any held download it releases (below).
  std::vector<Event> Handle(const Entry& e);
  // The downloads still held at the end of a run.
  std::vector<Event> Flush();

  // The sftp sessions, kept across runs by the caller.
  const SessionTable& Sessions() const { return sessions_; }
  void SetSessions(SessionTable t) { sessions_ = std::move(t); }

  IsFileFn IsFile;
  WallClock Now;

 private:
  std::optional<Event> ssh(const Entry& e, std::string_view msg);
  std::optional<Event> sftp(const Entry& e, std::string_view msg);
  std::optional<Event> smb(const Entry& e, std::string_view msg, std::vector<Event>& released);
  bool once(const std::string& key);

  Resolver resolve_;
  SessionTable sessions_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> smbKeys_;
  // Samba's audit module logs the opening a delete makes exactly as a read,
  // and the file is gone by the time the collector looks: a download
  // inferred for a file that is gone waits, per share and address, for the
  // next line of that connection that is not an opening. An unlinkat of that
  // same path drops it (the opening was the delete's own); any other line,
  // or the end of the run, lets it through.
  std::unordered_map<std::string, std::vector<Event>> heldDownloads_;
};

// "/home/<account>/storage" becomes "/", a path beneath it loses that
// prefix, any other path stays as it is.
std::string StorageRelative(std::string_view account, std::string_view path);

// Undoes sftp-server's escaping of names (C escapes and \ooo octal); a
// backslash that starts no escape is kept.
std::string Unescape(std::string_view s);

// The session table as the state file holds it (a JSON object), and back;
// a text that does not decode gives an empty table.
std::string EncodeSessions(const SessionTable& t);
SessionTable DecodeSessions(std::string_view text);

}  // namespace pelmora::activity
