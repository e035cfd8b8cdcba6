// The texts a delivery builds from stored or operator-given values: the URL
// check, the GET query, the SMTP data section and the stored failure text.
// Input: a URL line, then the rest as a message and failure text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text/utf8.h"
#include "internal/webhook/checks.h"
#include "internal/webhook/format.h"

using namespace pelmora;

namespace {

bool formSafe(std::string_view q) {
  for (size_t i = 0; i < q.size(); i++) {
    const char c = q[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '+' || c == '=' || c == '&';
    if (plain) continue;
    if (c != '%' || i + 2 >= q.size()) return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view url = in.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

  if (webhook::ValidURL(url)) {
    auto p = webhook::parseURL(url);
    if (!p || (p->scheme != "http" && p->scheme != "https") || p->hostname.empty() || p->hasUser) std::abort();
    const std::string q = webhook::getQuery(p->query, "quota_exceeded", json::Fields{{"v", std::string(rest)}});
    if (!formSafe(q) || q.find("event=quota_exceeded") == std::string::npos) std::abort();
  }

  // No stored text may end the data early or leave a bare line end.
  const std::string d = webhook::smtpData(rest);
  // (An empty message is the terminator alone: DATA's own line end precedes it.)
  if (d != ".\r\n" && !d.ends_with("\r\n.\r\n")) std::abort();
  const std::string body = d.substr(0, d.size() - 3);
  if (body.find("\r\n.\r\n") != std::string::npos || body.starts_with(".\r\n")) std::abort();
  for (size_t i = 0; i < d.size(); i++) {
    if (d[i] == '\r' && (i + 1 >= d.size() || d[i + 1] != '\n')) std::abort();
    if (d[i] == '\n' && (i == 0 || d[i - 1] != '\r')) std::abort();
  }

  const std::string e = webhook::storedError(rest);
  if (e.size() > 500 || !text::validUtf8(e)) std::abort();
  for (unsigned char c : e)
    if (c < 0x20 || c == 0x7f) std::abort();
  return 0;
}
