// The texts of the link pages, in French and English.
//
// One table per language with the same keys; the pages look a text up by
// its key and never build one from pieces, so a translation is one edit.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace pelmora::gateway::sharepage {

using TextTable = std::map<std::string, std::string, std::less<>>;

// Every key, in the order of the table (each language holds exactly these).
inline constexpr std::array<std::string_view, 57> TextKeys = {
    "unavailable", "unavailable_help", "toomany", "toomany_help", "password", "unlock", "wrong", "protected",
    "download", "download_all", "files", "size", "up", "shared_with_you", "empty", "upload_title", "choose",
    "drop", "send", "limit_files", "limit_file_size", "limit_total", "uploading", "done", "sent", "back",
    "e_limit_files", "e_limit_file_size", "e_limit_total", "e_no_space", "e_failed", "e_infected",
    "e_not_scanned", "none_selected", "dl_selected", "dl_selected_n", "search", "modified", "name",
    "select_all", "items", "session_downloads", "no_match", "drop_here", "drop_or", "queue", "remove", "clear",
    "session_uploads", "status", "time", "ok", "waiting", "send_n", "no_uploads", "total", "too_big"};

// The upload error codes whose texts the upload pages receive (key "e_" +
// code).
inline constexpr std::array<std::string_view, 7> UploadErrorCodes = {
    "limit_files", "limit_file_size", "limit_total", "no_space", "failed", "infected", "not_scanned"};

// The table of "fr" or "en"; any other language is "en".
const TextTable& textsFor(std::string_view lang);

}  // namespace pelmora::gateway::sharepage
