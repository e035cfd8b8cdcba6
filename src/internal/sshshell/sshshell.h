// The restricted login shell of storage users.
//
// sshd starts the installer's wrapper as the login shell of every account
// user and of every sftp, scp and rsync access user; the wrapper hands the
// SSH client's command line to `pelmora shell`, which calls Run. Run learns
// who the user is from the user comment written when the Linux user was
// made, accepts only sftp-server, scp in its server modes and rsync in its
// server mode with allow-listed arguments, confines the process with
// Landlock to the user's folder and replaces itself by the tool.
//
// Every refusal is ErrNotAllowed with one text, whichever check failed, so
// that a client learns nothing about why; only a locked encrypted storage
// has a text of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace pelmora::vault {
class Vault;
}

namespace pelmora::sshshell {

inline constexpr Sentinel ErrNotAllowed{"this account only allows file transfer (sftp, scp, rsync)"};
inline constexpr Sentinel ErrLocked{"your encrypted storage is locked: unlock it from the customer space first"};

// The one refusal every check answers with.
inline std::unexpected<Error> refuse() { return fail(Error(ErrNotAllowed)); }

// The tools, by fixed path: never looked up on a search path.
inline constexpr std::string_view SftpServerPath = "/usr/lib/openssh/sftp-server";
inline constexpr std::string_view ScpPath = "/usr/bin/scp";
inline constexpr std::string_view RsyncPath = "/usr/bin/rsync";

// What a user may do: the folder it may use, whether only to read, and the
// tool kinds ("sftp", "scp", "rsync") it may start.
struct Identity {
  std::string Root;
  bool ReadOnly = false;
  std::set<std::string> Allowed;
};

// An allowed command line: the tool kind, its fixed path and the arguments
// after the tool's name.
struct Command {
  std::string Kind;
  std::string Path;
  std::vector<std::string> Args;
};

// An entry of the system's user database, as far as the shell reads it.
struct User {
  std::string name;
  uint32_t uid = 0;
  std::string comment;  // the whole comment (GECOS) field
  std::string home;
};

// The user's identity from its comment (up to the first comma): the
// account's whole storage, or an access's folder with its protocol and
// read-only flag. ErrNotAllowed for any other user.
Result<Identity> IdentityOf(const User& user);

// The command of an allowed line, or ErrNotAllowed.
Result<Command> Parse(std::string_view line);

// The words of a line read the way a shell would read a plain command, or
// ErrNotAllowed for any shell syntax beyond quoting (; | & < > $ ( ) { } `,
// line breaks), a trailing backslash or an open quote. Works on bytes: a
// path that is not valid UTF-8 reaches the tool unchanged.
Result<std::vector<std::string>> split(std::string_view line);
// The server modes of scp and rsync, each checked against its allow-list;
// words[0] is the tool's name.
Result<Command> parseSCP(const std::vector<std::string>& words);
Result<Command> parseRsync(const std::vector<std::string>& words);

// /home/<user>/storage when root is that folder or lies beneath it (read
// lexically, after cleaning); nothing otherwise.
std::optional<std::string> storageOf(std::string_view root);
// The same split in two: the storage and root's folder inside it ("" for
// the storage itself).
struct InStorage {
  std::string storage;
  std::string folder;
};
std::optional<InStorage> splitStorage(std::string_view root);
// ErrLocked when root lies in an account storage that is encrypted and not
// mounted.
Status checkVault(std::string_view root, const vault::Vault& v);

// Landlock rights (the kernel's LANDLOCK_ACCESS_FS_* bits). ABI 1 knows the
// first thirteen; REFER came with ABI 2, TRUNCATE with ABI 3.
namespace access {
inline constexpr uint64_t Execute = 1ULL << 0;
inline constexpr uint64_t WriteFile = 1ULL << 1;
inline constexpr uint64_t ReadFile = 1ULL << 2;
inline constexpr uint64_t ReadDir = 1ULL << 3;
inline constexpr uint64_t RemoveDir = 1ULL << 4;
inline constexpr uint64_t RemoveFile = 1ULL << 5;
inline constexpr uint64_t MakeChar = 1ULL << 6;
inline constexpr uint64_t MakeDir = 1ULL << 7;
inline constexpr uint64_t MakeReg = 1ULL << 8;
inline constexpr uint64_t MakeSock = 1ULL << 9;
inline constexpr uint64_t MakeFifo = 1ULL << 10;
inline constexpr uint64_t MakeBlock = 1ULL << 11;
inline constexpr uint64_t MakeSym = 1ULL << 12;
inline constexpr uint64_t Refer = 1ULL << 13;
inline constexpr uint64_t Truncate = 1ULL << 14;
inline constexpr uint64_t AllABI1 = (1ULL << 13) - 1;
}  // namespace access

// One rule of a confinement: a path and the rights granted beneath it.
struct Rule {
  std::string path;
  uint64_t rights = 0;
  bool optional = false;  // skipped when the path does not exist
};

// The rights handled and the rules granted for a root at a given Landlock
// ABI (at least 1). Moves between folders and truncation are handled, and
// granted on a writable root, wherever the kernel knows them: a rule set
// that does not handle REFER refuses every move between folders.
struct RuleSet {
  uint64_t handled = 0;
  std::vector<Rule> rules;
};
RuleSet rulesFor(const std::string& root, bool readOnly, int abi);

// The Landlock ABI the kernel offers; 0 or less (with the errno) when it
// offers none.
int landlockABI();

// Confines this process and what it executes to root (all rights, or only
// reading when readOnly) and a few read-only system paths, after setting
// no_new_privs. "cannot confine the session: <cause>" when the kernel has no
// Landlock, root is missing or a rule is refused.
Status Confine(const std::string& root, bool readOnly);
// The same with the root's rule on rootFd, a folder the caller opened: the
// rule then covers exactly the folder that was checked, whatever has been
// put at root's path since. root names it in the rules and messages.
Status Confine(int rootFd, const std::string& root, bool readOnly);

// The session's root opened as Run confines it (O_PATH): beneath the
// account's storage when root lies in one (fsaccess::OpenStorageFolder, so a
// folder swapped for a link that leads out is refused with ErrNotAllowed),
// by its path otherwise.
Result<Fd> openRoot(const std::string& root);

// What Run reads of its process and host; tests hand in their own.
struct Host {
  uint32_t euid = 0;
  uint32_t uid = 0;
  std::optional<std::string> logname;
  std::optional<std::string> sshConnection;
  std::function<std::optional<User>(const std::string& name)> lookup;
  const vault::Vault* vault = nullptr;
  // Whether path, links followed, is dir or beneath it; empty means
  // fsaccess::ResolvesWithin on the real file system.
  std::function<bool(const std::string& dir, const std::string& path)> within;
};

// The host as this process sees it: its uids, LOGNAME, SSH_CONNECTION, the
// system's user database and the vaults under /home.
Host currentHost();

// What Run starts once every check passed.
struct Launch {
  std::string root;
  bool readOnly = false;
  std::string path;               // the tool's fixed path
  std::vector<std::string> argv;  // argv[0] is the tool's base name
  std::vector<std::string> env;   // the whole environment
};

// Every check of Run, in its order, without changing anything.
Result<Launch> Prepare(std::string_view line, const Host& host);

// Checks the caller and the line, changes into the root, confines the
// process and replaces it by the tool. Returns only on failure.
Status Run(std::string_view line);

}  // namespace pelmora::sshshell
