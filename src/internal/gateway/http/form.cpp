/*
 * Reads an urlencoded body into one string, counting its bytes against the limit, and parses it
 * once the body has ended.
 */
#include "internal/gateway/http/form.h"

#include <array>
#include <string>

#include "core/text/ascii.h"

namespace pelmora::gateway::http {

bool isFormBody(const Request& r) {
  std::string ct = r.header("Content-Type");
  size_t semi = ct.find(';');
  std::string_view type(ct.data(), semi == std::string::npos ? ct.size() : semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return equalFold(type, "application/x-www-form-urlencoded");
}

Result<Query> ReadForm(Request& r, size_t limit) {
  if (!isFormBody(r)) return Query();
  // A contentLength of -1 (no length announced) would become a huge number in the cast; the loop's
  // own count covers that case.
  if (r.contentLength > 0 && static_cast<uint64_t>(r.contentLength) > limit) return fail(Error(ErrFormTooLarge));
  std::string body;
  std::array<char, 16384> buf;
  while (true) {
    IoResult got = r.read(buf);
    if (got.n > 0) {
      // Checked before appending: with a limit of 10 and 8 bytes held, 2 more pass and 3 fail.
      if (body.size() + got.n > limit) return fail(Error(ErrFormTooLarge));
      body.append(buf.data(), got.n);
    }
    if (got.ec) return fail("read form body: " + got.ec.message());
    if (got.n == 0) break;
  }
  Query q = Query::Parse(body);
  if (q.malformed()) return fail(Error(ErrFormMalformed));
  return q;
}

}  // namespace pelmora::gateway::http
