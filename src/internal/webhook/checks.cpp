/*
 * Decides which URLs, headers and e-mail addresses are accepted and which network addresses may be
 * connected to. ValidURL takes a URL apart with parseURL and checks a host written as an IP
 * address against Blocked; a host name passes without being looked up. guardAddress puts the same
 * Blocked test to a socket address, which is where the address behind a name can be caught. The
 * validators return a Status with the reason, while guardAddress returns the reason itself, or
 * nothing when the address is allowed.
 */
#include "internal/webhook/checks.h"

#include <netinet/in.h>

#include <array>

#include "core/text/ascii.h"
#include "core/text/email.h"
#include "re2/re2.h"

namespace pelmora::webhook {

namespace {

const netutil::Network& vpn4() {
  static const netutil::Network n = *netutil::ParseNetwork("10.8.0.0/24");
  return n;
}
const netutil::Network& vpn6() {
  static const netutil::Network n = *netutil::ParseNetwork("fd42:42:42::/64");
  return n;
}

const RE2& headerNamePattern() {
  static const RE2 re("^[A-Za-z0-9-]{1,100}$");
  return re;
}

// Entries must be in lower case, since ValidHeader lowers the name before comparing.
constexpr std::array<std::string_view, 6> kForbiddenHeaders = {
    "host", "content-length", "transfer-encoding", "connection", "content-type", "upgrade"};

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and count as
// control characters.
bool hasControlOrSpace(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool Blocked(const netutil::IP& ip) {
  using netutil::Class;
  // netutil::IP already holds ::ffff:a.b.c.d as the IPv4 address.
  if (netutil::Is(ip, Class::Loopback) || netutil::Is(ip, Class::Unspecified) ||
      netutil::Is(ip, Class::LinkLocalUnicast) || netutil::Is(ip, Class::LinkLocalMulticast) ||
      netutil::Is(ip, Class::Multicast))
    return true;
  return vpn4().Contains(ip) || vpn6().Contains(ip);
}

std::optional<std::string> guardAddress(const struct sockaddr* sa, socklen_t len) {
  auto text = netutil::FromSockaddr(sa, len);
  if (!text) return std::string("connections to this address family are not allowed");
  auto ip = netutil::ParseIP(*text);
  if (!ip || Blocked(*ip)) return "connections to " + *text + " are not allowed";
  return std::nullopt;
}

std::optional<URLParts> parseURL(std::string_view url) {
  // Go refuses control characters anywhere; a space can't be in a host, and
  // nothing this system sends needs one elsewhere unescaped.
  if (hasControlOrSpace(url)) return std::nullopt;
  URLParts p;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!isAlpha(scheme.front())) return std::nullopt;
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  p.scheme = text::lowerASCII(scheme);
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last @ counts: "a@b@c" has the userinfo "a@b" and the host "c".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.hasUser = true;
    p.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  p.host = std::string(authority);
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      authority = authority.substr(0, c);
    }
    if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    p.hostname = std::string(authority);
  }
  for (char c : port)
    if (!isDigit(c)) return std::nullopt;

  // The fragment goes first, so a question mark inside it doesn't start a query.
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (const size_t q = tail.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(tail.substr(q + 1));
    tail = tail.substr(0, q);
  }
  p.path = std::string(tail);
  return p;
}

Status ValidURL(std::string_view url) {
  if (url.size() > 2000) return fail("the URL is too long");
  auto p = parseURL(url);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->hostname.empty() || p->hasUser)
    return fail("the URL must be http:// or https:// with a host and no credentials");
  std::string_view host = p->hostname;
  // "[fe80::1%eth0]" is checked as fe80::1, since the zone would keep it from being read as an
  // address.
  if (p->host.starts_with("[")) {
    // A zone names an interface, not another address.
    if (const size_t z = host.find('%'); z != std::string_view::npos) host = host.substr(0, z);
  }
  if (auto ip = netutil::ParseIP(host); ip && Blocked(*ip))
    return fail("this address cannot be called from the panel");
  return ok();
}

Status ValidHeader(std::string_view name, std::string_view value) {
  // An empty name stands for no header at all, so the value isn't looked at.
  if (name.empty()) return ok();
  if (!RE2::FullMatch(name, headerNamePattern())) return fail("invalid header name");
  const std::string lower = text::lowerASCII(name);
  for (std::string_view f : kForbiddenHeaders)
    if (lower == f) return fail("invalid header name");
  // The length of 3 keeps the NUL in the set, which would otherwise end after the line feed.
  if (value.size() > 1000 || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("invalid header value");
  return ok();
}

Status ValidEmail(std::string_view addr) {
  // A line break could start a further header line in a mail, so it is refused before the address
  // is checked.
  if (addr.find_first_of("\r\n") != std::string_view::npos || !text::validEmail(addr))
    return fail("invalid e-mail address");
  return ok();
}

}  // namespace pelmora::webhook
