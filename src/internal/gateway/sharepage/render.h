// The six HTML pages of the link pages, built in code.
//
// Every value reaches the page through the helper of the place it lands in,
// so no value is ever written raw:
//   htmlText   element text and double-quoted attribute values;
//   queryValue a value after "?p=" (every byte but unreserved ones and "/"
//              percent-encoded, so "+", "&", "#" and "%" survive the trip);
//   pathSegment the token inside "/s/<token>/...";
//   scriptString a JavaScript string inside an inline script (JSON with
//              "<", ">", "&" as \u003c..., so "</script>" cannot end it).
// The pages load nothing from outside: one inline style sheet and, on the
// download and upload pages, one inline script carrying the answer's nonce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::sharepage {

std::string htmlText(std::string_view s);
std::string queryValue(std::string_view s);
std::string pathSegment(std::string_view s);
std::string scriptString(std::string_view s);

// "fr" or "en" from Accept-Language: the first element (before any ";",
// trimmed, any case) that begins with "fr" or "en" wins; quality values are
// not weighed; "en" when none does.
std::string pickLang(std::string_view acceptLanguage);
std::string pickLang(const http::Request& r);

// "512 B", "1.5 KiB", "1.0 MiB", ... up to EiB.
std::string humanSize(uint64_t n);

// One row of a folder listing.
struct ItemRow {
  std::string name{};
  bool dir = false;
  std::string size{};   // humanSize
  uint64_t bytes = 0;
  std::string rel{};    // relative to the link's folder
  std::string mod{};    // "YYYY-MM-DD HH:MM" in UTC
  int64_t modUnix = 0;
};

// The rows of a folder's page kept compactly, a name and three numbers each,
// and made into ItemRows one at a time as the page is written: a folder of
// 100,000 entries is a few MiB here, where its ItemRows and the page built
// whole held about 80 MB per view.
class FolderRows {
 public:
  // sub: the folder, relative to the link's folder ("" for the link's own).
  explicit FolderRows(std::string sub = "") : sub_(std::move(sub)) {}

  void add(std::string_view name, bool dir, uint64_t bytes, int64_t modUnix);
  // The page's order: folders first, then by name (bytes). The rows are
  // complete then: what the lists hold beyond them is given back.
  void sort();
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Row i with its texts.
  ItemRow row(size_t i) const;

 private:
  struct Row {
    uint64_t bytes = 0;
    int64_t modUnix = 0;
    size_t at = 0;  // the name in names_, ended by a NUL (no name holds one)
    bool dir = false;
  };
  std::string_view nameOf(const Row& r) const { return std::string_view(names_.data() + r.at); }

  std::string sub_;
  std::string names_;
  std::vector<Row> rows_;
};

// "YYYY-MM-DD HH:MM" of a Unix time, in UTC.
std::string minuteUTC(int64_t unix);

struct PasswordData {
  bool wrong = false;
};

struct DownloadData {
  bool single = false;
  std::string name{};  // single file
  std::string size{};  // single file, humanSize
  std::vector<ItemRow> items{};
  // A folder's rows, after items.
  FolderRows folder{};
  std::string sub{};
  bool hasParent = false;
  std::string parent{};
  bool zip = false;
  size_t count = 0;
  std::string total{};
};

struct UploadData {
  uint64_t maxFiles = 0;
  uint64_t maxFileMB = 0;
  uint64_t maxTotalMB = 0;
  uint64_t left = 0;
};

struct UploadedFile {
  std::string name{};
  std::string error{};  // an upload error code; "" when stored
};

struct UploadedData {
  std::vector<UploadedFile> files{};
  bool failed = false;
};

using PageData = std::variant<std::monostate, PasswordData, DownloadData, UploadData, UploadedData>;

// The page names.
inline constexpr std::string_view PageUnavailable = "unavailable";
inline constexpr std::string_view PageTooMany = "toomany";
inline constexpr std::string_view PagePassword = "password";
inline constexpr std::string_view PageDownload = "download";
inline constexpr std::string_view PageUpload = "upload";
inline constexpr std::string_view PageUploaded = "uploaded";

struct PageContext {
  std::string lang = "en";
  std::string token{};  // as the URL gives it
  std::string nonce{};  // the script nonce of this answer
};

// The title text of a page ("unavailable" for an unknown name).
std::string pageTitle(std::string_view page, std::string_view lang);

// The whole HTML document of a page. Data of another page's kind is taken
// as none.
std::string renderPage(std::string_view page, const PageContext& ctx, const PageData& data);
// The same document written to w as it is made, in pieces of about 64 KiB,
// each passed on as the connection takes it: a client that does not read
// holds one piece and the connection's buffers, not the page. After a
// failed write the rest is not made.
void writePage(http::ResponseWriter& w, std::string_view page, const PageContext& ctx, const PageData& data);

}  // namespace pelmora::gateway::sharepage
