// The file operations of the REST API on /v1/files/{path}: listing,
// metadata, download, raw and base64 upload, folder creation, move, copy and
// deletion inside the folder of one access.
//
// The request front (rest.h) has checked the token, the window, the vault
// and the path, and runs dispatch under the account's identity inside the
// access's Space. Every answer is written here; what the operation did comes
// back as a Call for the activity history.
//
// Operations that must not replace what is there (uploads with
// overwrite=false or "If-None-Match: *", move and copy without overwrite)
// check first, to answer at once, and then write or rename with the Space's
// no-replace forms, so a file that appears between the check and the change
// is never replaced: the change fails as "exists" instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "internal/fsaccess/space.h"
#include "internal/gateway/account_slots.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/http/query.h"
#include "internal/gateway/rest/body.h"
#include "internal/gateway/rest/budget.h"
#include "internal/gateway/rest/errors.h"

namespace pelmora::gateway::rest {

// The most of a JSON body read (48 MiB).
inline constexpr size_t MaxJSONBody = 50331648;
// Listing page sizes.
inline constexpr int DefaultListLimit = 200;
inline constexpr int MaxListLimit = 1000;

// What one file request did, for the history; an empty action records
// nothing.
struct Call {
  std::string action{};
  std::string path{};
  std::string detail{};
  int64_t bytes = 0;
};

static_assert(JSONRequestMost >= 2 * MaxJSONBody, "the share of an account fits its largest request");

// The piece a JSON body is read in.
inline constexpr size_t ReadPiece = 64 * 1024;

// How long a JSON body may take as a whole: a base and its bytes at a slow
// but real rate (the announced length, or what came when that is more).
// The stall limit bounds only the pause between two reads, and one byte a
// minute kept a request, and its share of the budget, for ever.
struct BodyPace {
  std::chrono::milliseconds base = std::chrono::seconds(120);
  uint64_t bytesPerSecond = 64 * 1024;
  // The clock; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// Reads the first MaxJSONBody bytes of r's body as a Body (parseBody). What
// the request holds is taken into hold as it comes to hold it (Busy when it
// cannot be had in time), never what the body announces; it keeps the share
// of what the Body still holds. A body that breaks off or is not all there
// by its deadline (pace, enforced on the connection through w) is invalid
// JSON, and the connection closes after the answer.
std::expected<Body, Fail> readJSON(http::Request& r, http::ResponseWriter& w, Budget::Hold& hold,
                                   const BodyPace& pace = {});

// The outcome of an upload's conditions: whether the file existed, and
// whether the write must not replace anything.
struct Preconditions {
  bool existed = false;
  bool noReplace = false;
};
std::expected<Preconditions, Fail> preconditions(const fsaccess::Space& space, const std::string& path,
                                                 bool overwrite, const http::Request& r);

// The metadata object of a listing entry or ?stat.
json::Fields restInfo(const std::string& name, const fsaccess::FileInfo& fi);

// What a symbolic link of the folder leads to, by its name; nothing when it
// leads nowhere or out of the access.
using FollowLink = std::function<std::optional<fsaccess::FileInfo>(const std::string& name)>;

// The limit+1 smallest eligible names of an open folder above the cursor,
// in name order: reserved names and entries whose metadata cannot be read
// are left out, and a link is what follow says it leads to (left out when
// nothing, or when follow is empty). The folder is read once and never held
// whole.
Result<std::vector<fsaccess::FileInfo>> listPage(int dirFd, const std::string& cursor, size_t limit,
                                                 const FollowLink& follow = {});

// How many hashes (?stat=1&hash=sha256) one account runs at once, over all
// its accesses and tokens. A hash of a large file keeps a CPU busy for
// minutes; the others wait for a slot while their client is there, up to
// the wait.
class HashSlots : public AccountSlots {
 public:
  explicit HashSlots(size_t perAccount = 2, std::chrono::milliseconds wait = std::chrono::seconds(120))
      : AccountSlots(perAccount, wait) {}
};

struct FileRequest {
  http::ResponseWriter& w;
  http::Request& r;
  const fsaccess::Space& space;
  // Relative to the access folder, "." for the folder itself.
  std::string path;
  const Session& sess;
  // JSON bodies take from it under the account's name.
  Budget& budget;
  BodyPace pace{};
  // Null: hashes are not counted.
  HashSlots* hashes = nullptr;
};

// Picks the operation by the effective method, answers, and says what it
// did.
Call dispatch(FileRequest& fr);

}  // namespace pelmora::gateway::rest
