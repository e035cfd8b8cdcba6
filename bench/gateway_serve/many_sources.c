/* Preloaded into h2load for the runs with more connections than the
 * gateway lets one client address hold: each IPv4 connection to 127.0.0.1
 * leaves from one of PELMORA_BENCH_SOURCES loopback addresses (127.0.1.1,
 * 127.0.1.2, ...) in turn, so the load comes from many clients the way it
 * would on a real network. A socket the program bound itself is left as
 * it is. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static atomic_uint next_source;

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  const char* want = getenv("PELMORA_BENCH_SOURCES");
  unsigned sources = want ? (unsigned)strtoul(want, NULL, 10) : 0;
  if (sources > 0 && sources < 65000 && addr && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in) &&
      ((const struct sockaddr_in*)addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
    struct sockaddr_in mine;
    socklen_t mineLen = sizeof mine;
    if (getsockname(fd, (struct sockaddr*)&mine, &mineLen) == 0 && mine.sin_port == 0 &&
        mine.sin_addr.s_addr == htonl(INADDR_ANY)) {
      unsigned n = atomic_fetch_add(&next_source, 1) % sources;
      struct sockaddr_in from = {.sin_family = AF_INET, .sin_port = 0};
      from.sin_addr.s_addr = htonl(0x7f000101u + n); /* 127.0.1.1 + n */
      (void)bind(fd, (struct sockaddr*)&from, sizeof from);
    }
  }
  return real(fd, addr, len);
}
