// Multipart uploads: an object sent in numbered parts, joined at the end.
//
// An upload is a staging folder ".pelmora-uploads/<id>" at the root of the
// access folder (beside the buckets, never inside one: the reserved name is
// no valid bucket and no valid key, so no request path reaches it). Its file
// "target" binds the id to "<bucket>/<key>"; each part is the file "<n>",
// written by writeBody with its MD5 stored as the ETag attribute, and a part
// sent again replaces the earlier one. Nothing expires an abandoned upload;
// its bytes count towards the account's usage until it is completed or
// aborted.
//
// Completing joins the listed parts into one write by replacement. Every
// part is checked first (it exists, its ETag is the one listed), noting the
// file that was checked (inode, size, modification time) and holding none
// open; the join then opens them one at a time and refuses a part that is no
// longer the file checked (replaced, changed, removed by an abort) with
// InvalidPart and the object unchanged, so the object's "-N" ETag always
// describes the bytes joined. The bytes move with copy_file_range, not
// through user space.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/gateway/s3/errors.h"
#include "internal/gateway/s3/objects.h"

namespace pelmora::gateway::s3 {

inline constexpr std::string_view UploadsFolder = ".pelmora-uploads";
inline constexpr int MaxPartNumber = 10000;
// How much of a completion body is read; past it the body is MalformedXML.
// 10,000 parts with the checksum elements current clients add come to about
// 1.4 MB.
inline constexpr size_t MaxCompleteBody = 4 * 1024 * 1024;

// A partNumber value: decimal digits only (leading zeros allowed, "01" is
// part 1), from 1 to 10,000.
std::optional<int> partNumber(std::string_view text);

// The id of the upload the request names: a 32-character lower-case hex id
// whose "target" holds exactly this request's "<bucket>/<key>"; otherwise
// NoSuchUpload.
std::expected<std::string, S3Error> upload(S3Request& q);

Outcome createUpload(S3Request& q);
Outcome uploadPart(S3Request& q);
Outcome listParts(S3Request& q);
Outcome abortUpload(S3Request& q);
Outcome completeUpload(S3Request& q);

namespace detail {
// Where a completion stands when the hook is called.
enum class JoinStage {
  Checked,  // every listed part checked, nothing joined yet (part 0)
  Joined,   // the part with this number was copied into the object
};
// Called on the completing thread; tests replace a part or abort the upload
// at a precise point. Empty outside the tests.
extern thread_local std::function<void(JoinStage, int part)> joinHook;
}  // namespace detail

}  // namespace pelmora::gateway::s3
