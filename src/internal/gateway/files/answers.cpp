/*
 * Maps failures to HTTP statuses and JSON error bodies, and decodes what the explorer's routes
 * take in. A file-system error goes through codeOf to a Code, then through answerOf to a status
 * and a text, and failWithCode writes both. pathParam and body answer a bad request themselves, so
 * a caller that gets nothing back must return without writing. textField and textList write
 * nothing, which leaves the refusal to their caller.
 */
#include "internal/gateway/files/answers.h"

#include <cerrno>
#include <sstream>

#include "internal/fsaccess/errors.h"
#include "internal/gateway/http/query.h"
#include "internal/gateway/http/write_json.h"

namespace pelmora::gateway::files {

Answer answerOf(Code c) {
  switch (c) {
    case Code::Unauthorized: return {401, "unauthorized"};
    case Code::CSRF: return {403, "csrf"};
    case Code::Locked: return {423, "locked"};
    case Code::StorageUnavailable: return {503, "storage_unavailable"};
    case Code::BadPath: return {400, "bad_path"};
    case Code::BadRequest: return {400, "bad_request"};
    case Code::NotADirectory: return {400, "not_a_directory"};
    case Code::Incomplete: return {400, "incomplete"};
    case Code::IntoItself: return {400, "into_itself"};
    case Code::NotFound: return {404, "not_found"};
    case Code::Exists: return {409, "exists"};
    case Code::Quota: return {507, "quota"};
    case Code::Forbidden: return {403, "forbidden"};
    case Code::RangeNotSatisfiable: return {416, "range_not_satisfiable"};
    case Code::Internal: return {500, "internal"};
  }
  // The switch names each enumerator, so only a value cast from outside the enum gets here, and it
  // still yields a well-formed answer.
  return {500, "internal"};
}

void failWithCode(http::ResponseWriter& w, Code c) {
  Answer a = answerOf(c);
  http::writeJSON(w, a.status, json::Fields{{"success", false}, {"error", std::string(a.code)}});
}

Code codeOf(const Error& e) {
  // A link leading out of the storage is not listed: past it, as for a
  // missing entry, there is nothing.
  if (fsaccess::isNotExist(e) || e.is(fsaccess::ErrEscapes)) return Code::NotFound;
  if (fsaccess::isExist(e)) return Code::Exists;
  if (fsaccess::isNoSpace(e)) return Code::Quota;
  if (fsaccess::isPermission(e) || e.is(fsaccess::ErrReadOnly)) return Code::Forbidden;
  // A path that goes on below a file, and a name longer than the file
  // system takes: the client's path, not the server, is at fault.
  switch (fsaccess::errnoOf(e)) {
    case ENOTDIR: return Code::NotADirectory;
    case ENAMETOOLONG: return Code::BadPath;
    default: break;
  }
  return Code::Internal;
}

void failWith(http::ResponseWriter& w, const Error& e) {
  Code c = codeOf(e);
  if (c == Code::Internal) http::logLine("files: " + e.message());
  failWithCode(w, c);
}

std::optional<std::string> pathParam(http::ResponseWriter& w, const http::Request& r, std::string_view name) {
  auto v = http::Query::Parse(r.rawQuery).get(name);
  std::optional<std::string> p = v ? validPath(*v) : std::nullopt;
  if (!p) failWithCode(w, Code::BadPath);
  return p;
}

std::optional<nlohmann::json> body(http::ResponseWriter& w, http::Request& r) {
  std::string text;
  char buf[16384];
  bool failed = false;
  // The size is tested before each read, so text can pass MaxBody by at most one buffer. A body of
  // exactly 1048576 bytes goes round once more, reads 0 and is accepted; one byte more is refused
  // below.
  while (text.size() <= MaxBody) {
    auto res = r.read(std::span<char>(buf, sizeof buf));
    text.append(buf, res.n);
    // A failed read refuses the body even when the bytes so far hold a complete JSON value.
    if (res.ec) {
      failed = true;
      break;
    }
    if (res.n == 0) break;
  }
  if (!failed && text.size() <= MaxBody) {
    try {
      // Stream extraction stops after the first value, where parsing the whole string would reject
      // trailing text. An empty body throws and ends as 400.
      std::istringstream in(text);
      nlohmann::json j;
      in >> j;
      return j;
    } catch (const std::exception&) {
    }
  }
  failWithCode(w, Code::BadRequest);
  return std::nullopt;
}

std::optional<std::string> textField(const nlohmann::json& j, const char* key) {
  // A body of plain null counts as an object without fields; a number, text or array at the top is
  // refused.
  if (!j.is_object()) return j.is_null() ? std::optional<std::string>("") : std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<std::string>> textList(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return j.is_null() ? std::optional<std::vector<std::string>>(std::vector<std::string>{})
                                         : std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace pelmora::gateway::files
