/*
 * Answers questions about TCP ports by trying them on a temporary socket: a connect shows a
 * listener, a bind shows whether the port can be had. The answers hold only for the moment of the
 * call.
 */
#include "support/clients/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fd.h"

namespace pelmora::support {

bool acceptsOnLoopback(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

uint16_t freePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 makes the kernel choose a port, and getsockname then writes that choice into
  // a.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

// Binds without listening. Where an IPv6 socket can be made, its bind alone decides; with V6ONLY
// off it covers IPv4 too, so an IPv4 listener also makes it fail. The IPv4 socket is tried only
// when there is no IPv6 one.
bool portFree(uint16_t port) {
  const int on = 1, off = 0;
  // SO_REUSEADDR, as servers set it: a connection of an earlier run still in
  // TIME_WAIT does not make the port busy, a listener does.
  if (Fd fd6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)); fd6) {
    ::setsockopt(fd6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd6.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return ::bind(fd6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace pelmora::support
