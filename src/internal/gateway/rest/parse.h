// The small readers of the REST API: request and destination paths, the
// boolean query parameters, the POST method override, the ETag of a file,
// and the base64 of JSON uploads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fsaccess/file.h"
#include "internal/fsaccess/reserved.h"
#include "internal/gateway/http/query.h"

namespace pelmora::gateway::rest {

// The path relative to the access folder ("." for the folder itself), or
// nothing when the path holds a NUL or a backslash or one of its segments,
// after cleaning, is a reserved name. "/../x" is "x": nothing climbs above
// the access folder.
std::optional<std::string> restPath(std::string_view raw);

// The first value of name: absent or empty gives def; 1 t T TRUE true True
// are true, 0 f F FALSE false False are false; any other text gives def.
bool queryBool(const http::Query& q, std::string_view name, bool def);

// The method a request asks for: a POST becomes PUT, PATCH or DELETE when
// X-HTTP-Method-Override (or, when that is empty, the first "_method") says
// so, whatever its case and surrounding blanks; anything else stays POST.
std::string methodOverride(std::string_view method, std::string_view overrideHeader, const http::Query& q);

// "\"<mtime ns hex>-<size hex>\"", the ETag of downloads, listings and
// If-Match.
std::string restEtag(const fsaccess::FileInfo& fi);

// The longest content_base64 decoded (the text of 32 MiB with padding).
inline constexpr size_t MaxBase64Chars = 44739248;
// The most bytes a base64 upload may hold.
inline constexpr size_t MaxBase64Bytes = 33554432;

// Decodes text in place: line feeds, carriage returns and spaces are
// dropped, then the standard alphabet with padding, without it, the
// URL-safe alphabet with padding and without it are tried in that order;
// the first that decodes the whole text wins. False (text unchanged but for
// the dropped blanks) when none does. The decoded bytes take the text's own
// buffer, so a large upload is never held twice.
bool decodeBase64(std::string& text);

}  // namespace pelmora::gateway::rest
