// The pieces of a link upload that stand on their own: the final naming of
// a received file and the random part of its temporary name. Private to
// sharepage (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/fsaccess/space.h"

namespace pelmora::gateway::sharepage {

// The candidates of a final name: the name itself, then " (1)" up to
// " (998)" put before the extension (from the last "." on).
inline constexpr size_t NameCandidates = 999;
// Candidate i of name (0 is the name itself).
std::string nameCandidate(std::string_view name, size_t i);

// Gives the temporary file tmp its final name, never replacing a file:
// each candidate in turn as a hard link of tmp, tmp removed after the
// first that holds; a file system that refuses hard links goes through
// placeUploadByRename. All candidates taken: the file-exists error.
Result<std::string> placeUpload(const fsaccess::Space& sp, const std::string& tmp, std::string_view name);
// The same by renaming without replacing (a candidate that appears
// meanwhile is skipped, never overwritten).
Result<std::string> placeUploadByRename(const fsaccess::Space& sp, const std::string& tmp, std::string_view name);

// 12 characters of GenerateAlphanumeric; when the random source fails, the
// time in Unix nanoseconds in base 36.
std::string secretSuffix();

// The upload error codes.
namespace uploaderr {
inline constexpr std::string_view LimitFiles = "limit_files";
inline constexpr std::string_view LimitFileSize = "limit_file_size";
inline constexpr std::string_view LimitTotal = "limit_total";
inline constexpr std::string_view NoSpace = "no_space";
inline constexpr std::string_view Failed = "failed";
inline constexpr std::string_view Infected = "infected";
inline constexpr std::string_view NotScanned = "not_scanned";
}  // namespace uploaderr

// The most files one request may carry.
inline constexpr size_t MaxUploadResults = 1000;

}  // namespace pelmora::gateway::sharepage
