// The trash of the file explorer: what the explorer deletes is moved into
// ".pelmora-trash" at the root of the account's storage, from where it can be
// listed, restored, deleted for good or purged when it is old.
//
// One folder per entry, ".pelmora-trash/<Unix seconds>-<12 random letters
// and digits>", holding "item" (the deleted file or folder, moved there by a
// rename: nothing is copied) and "meta.json" (what it was and when). The
// trash lives inside the storage, so it needs no database, belongs to the
// account and every operation on it runs in the account's Space under the
// account's identity. Only folders whose names read as entry ids count as
// entries; anything else in the trash folder is ignored.
//
// Nothing here ever replaces a file: a restore onto a taken name picks the
// next free "<base> (restored N)<ext>" and renames without replacing, so a
// file that appears between the look-up and the rename is left alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json/value.h"
#include "internal/fsaccess/space.h"
#include "internal/identity/runas.h"
#include "internal/linuxuser/passwd.h"

namespace pelmora::trash {

inline constexpr std::string_view Folder = ".pelmora-trash";
// Entries a folder's size counts at most (the size is then a lower bound).
inline constexpr int64_t SizeBudget = 50000;
// Entries one listing (and so one empty or one purge run) looks at.
inline constexpr size_t MaxListed = 5000;
// The original name and its 999 "(restored N)" alternatives.
inline constexpr int RestoreNames = 1000;
// The most of a meta.json read: the entry's name and original path, each a
// path of at most the explorer's 4,096 bytes, with the rest of the
// description. The trash lies in the account's storage, where its SFTP or
// rsync session can plant any meta.json: a larger one is no description of
// ours, and its entry lists as one without meta.json ("?", no path, no time).
inline constexpr size_t MaxMeta = 16 * 1024;

// One entry: the content of meta.json and a row of the trash list.
struct Entry {
  std::string ID{};
  std::string Name{};
  std::string Path{};  // without its leading "/"
  bool Dir = false;
  int64_t Size = 0;
  int64_t At = 0;  // Unix seconds of the deletion; 0 when unknown
};

// {"id","name","path","dir","size","at"} in that order.
json::Record toJSON(const Entry& e);

// 3 to 64 ASCII letters, digits and "-".
bool validID(std::string_view id);

// 12 random letters and digits; the current time in Unix nanoseconds in base
// 36 when the random source fails. Shared with the link uploads' temporary
// names.
std::string secretSuffix();

// The size of a file, or the sum over a folder's tree, visiting at most
// `budget` entries (taken from it as they are visited); 0 when the path
// cannot be looked at.
int64_t treeSize(const fsaccess::Space& space, std::string_view path, int64_t& budget);

// Moves path (clean, beginning with "/", not "/", no reserved segment) into a
// new entry. A missing path fails with the not-exist error; a failed move
// leaves no entry behind. A meta.json that cannot be written is not a
// failure: the entry then lists without its description.
Status moveToTrash(const fsaccess::Space& space, std::string_view path, std::chrono::system_clock::time_point now);

// Where an entry stands in the list.
struct Listed {
  std::string ID{};
  int64_t At = 0;
};

// The entries' ids and times, newest first, at most MaxListed; an absent
// trash folder is an empty list. Their names and paths are not kept (5,000
// descriptions of up to MaxMeta each would be 80 MB): emptying and purging
// need none, and a listing reads each entry as it writes it (readEntry).
Result<std::vector<Listed>> listTrash(const fsaccess::Space& space);

// One entry as the list shows it: its meta.json decoded over the name "?",
// with the id of its folder, and the item's size when meta.json gave none
// for a file. A meta.json that is missing, unreadable or larger than
// MaxMeta leaves the description empty. Nothing when the entry is gone
// (restored, deleted or purged since it was listed).
std::optional<Entry> readEntry(const fsaccess::Space& space, std::string_view id);

// Puts the entry back where it came from (its parents made again as needed)
// and returns the restored path ("/..."). An id that names no entry fails
// with the not-exist error; when the name and all its alternatives are
// taken, with the exists error, and the entry stays.
Result<std::string> restoreFromTrash(const fsaccess::Space& space, std::string_view id);

// Removes the entry with everything in it; a missing one is no failure.
Status removeEntry(const fsaccess::Space& space, std::string_view id);

// The free name chosen for the k-th try of a restore onto dest (k = 0 is dest
// itself, 1 "<base> (restored)<ext>", k > 1 "<base> (restored k)<ext>").
std::string restoreCandidate(std::string_view dest, int k);

// What PurgeTrash takes from the host; the defaults are the installed
// system's.
struct PurgeOptions {
  std::string homeRoot = "/home";
  // nullopt: no Linux user of that name.
  std::function<Result<std::optional<linuxuser::PasswdEntry>>(const std::string&)> lookupUser{};
  // The identity switch; empty: identity::RunAs.
  identity::RunAsFunc runAs{};
  WallClock now{};
};

struct PurgeResult {
  int64_t removed = 0;
  // The first refused identity switch; the other accounts were still purged.
  std::optional<Error> err;
};

// Removes, in each named account's trash, every entry with a known time
// that is older than maxAge. Accounts without a Linux user, or whose storage
// or trash cannot be read, are skipped.
PurgeResult PurgeTrash(std::chrono::seconds maxAge, const std::vector<std::string>& names,
                       const PurgeOptions& opt = {});

}  // namespace pelmora::trash
