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

struct PasswordData {
  bool wrong = false;
};

struct DownloadData {
  bool single = false;
  std::string name{};  // single file
  std::string size{};  // single file, humanSize
  std::vector<ItemRow> items{};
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

}  // namespace pelmora::gateway::sharepage
