// Who a storage user is, from the comment its Linux user was made with.
#include <string>
#include <string_view>
#include <vector>

#include "internal/fsaccess/path.h"
#include "internal/linuxuser/names.h"
#include "internal/sshshell/sshshell.h"
#include "internal/vault/vault.h"

namespace pelmora::sshshell {

namespace {

// The parts of a path after lexical cleaning, split at "/": an absolute
// path begins with an empty part ("/home/a/storage" gives "", "home", "a",
// "storage"); "." and empty names go, ".." takes the part before it away
// (and stays at the top of a relative path, as it must).
std::vector<std::string> cleanParts(std::string_view p) {
  // With Above::Keep a ".." that has nothing before it stays in the list, so a relative path
  // climbing out of its start never looks like a shorter, harmless one.
  const auto kept = fsaccess::cleanParts(p, fsaccess::Above::Keep);
  std::vector<std::string> parts(kept->begin(), kept->end());
  // The empty first part is what tells absolute from relative: "home/a/storage" yields only three
  // parts starting with "home", and beneathStorage turns it down.
  if (!p.empty() && p[0] == '/') parts.insert(parts.begin(), "");
  return parts;
}

// True for the storage folder itself (exactly four parts) and for whatever lies below it. Callers
// read the user name from parts[2], which is only known to exist after this has returned true.
bool beneathStorage(const std::vector<std::string>& parts) {
  return parts.size() >= 4 && parts[0].empty() && parts[1] == "home" && parts[3] == "storage";
}

// Splits at runs of whitespace and yields no empty fields: " ro=1  proto=scp " gives "ro=1" and
// "proto=scp".
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                            s[i] == '\f'))
      ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\v' ||
                             s[j] == '\f'))
      ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// The account's own user gets the storage folder under its home and all three tools. An access
// user gets its home as the root, with the rights read from key=value fields; other comments are
// refused.
Result<Identity> IdentityOf(const User& user) {
  std::string_view comment = user.comment;
  // Only the text before the first comma counts, as the passwd comment field is by custom a
  // comma-separated list.
  if (const size_t comma = comment.find(','); comma != std::string_view::npos) comment = comment.substr(0, comma);

  if (comment == linuxuser::AccountComment) {
    std::string root = user.home;
    if (root.empty() || root.back() != '/') root.push_back('/');
    root += "storage";
    return Identity{.Root = root, .ReadOnly = false, .Allowed = {"sftp", "scp", "rsync"}};
  }

  constexpr std::string_view accessPrefix = "pelmora access ";
  if (!comment.starts_with(accessPrefix)) return refuse();
  Identity id{.Root = user.home, .ReadOnly = false, .Allowed = {}};
  bool gotProto = false;
  // Starting one character early keeps the prefix's final space, which fields() skips.
  for (const std::string& field : fields(comment.substr(accessPrefix.size() - 1))) {
    const size_t eq = field.find('=');
    const std::string key = field.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
    if (key == "ro") {
      // Only "ro=1" sets the flag; "ro" alone or another value clears it, so the last such field
      // decides.
      id.ReadOnly = eq != std::string::npos && value == "1";
    } else if (key == "proto" && eq != std::string::npos) {
      if (value == "sftp") {
        id.Allowed = {"sftp"};
      } else if (value == "scp") {
        // Newer OpenSSH scp clients transfer over the SFTP protocol by default, so allowing scp
        // alone would turn them away.
        id.Allowed = {"scp", "sftp"};
      } else if (value == "rsync") {
        id.Allowed = {"rsync"};
      } else {
        // An unknown value leaves gotProto as it was: "proto=ftp" alone ends in a refusal, while
        // "proto=scp proto=ftp" keeps scp.
        continue;
      }
      gotProto = true;
    }
  }
  if (!gotProto) return refuse();
  // Judged after cleaning, so "/home/a/storage/../x" counts as "/home/a/x" and is refused.
  if (!beneathStorage(cleanParts(user.home))) return refuse();
  return id;
}

std::optional<std::string> storageOf(std::string_view root) {
  auto in = splitStorage(root);
  if (!in) return std::nullopt;
  return in->storage;
}

// The folder is relative to the storage, without a leading slash, and empty for the storage
// itself: "/home/a/storage/b/../c" gives "/home/a/storage" and "c".
std::optional<InStorage> splitStorage(std::string_view root) {
  const std::vector<std::string> parts = cleanParts(root);
  if (!beneathStorage(parts)) return std::nullopt;
  InStorage out{.storage = "/home/" + parts[2] + "/storage", .folder = {}};
  for (size_t i = 4; i < parts.size(); ++i) {
    if (!out.folder.empty()) out.folder.push_back('/');
    out.folder += parts[i];
  }
  return out;
}

// Fails with ErrLocked only when the user has a vault that is not mounted. A user without a vault
// passes, and so does a root outside any storage.
Status checkVault(std::string_view root, const vault::Vault& v) {
  const std::vector<std::string> parts = cleanParts(root);
  if (!beneathStorage(parts)) return ok();
  const std::string& username = parts[2];
  if (v.Exists(username) && !v.Mounted(username)) return fail(Error(ErrLocked));
  return ok();
}

}  // namespace pelmora::sshshell
