// Small loopback helpers for tests that start servers of their own.
#pragma once

#include <cstdint>

namespace pelmora::support {

// Does something accept TCP connections on 127.0.0.1:port?
bool acceptsOnLoopback(int port);

// A TCP port of 127.0.0.1 that the kernel reports unused right now (bound to
// port 0, then released); 0 when none could be had. Another process may take
// it before the test does: where a server can be asked to listen on port 0
// and say its port, that is the safer way.
uint16_t freePort();

// Whether a server could listen on port on every address now (the
// dual-stack wildcard, as the gateway binds; 0.0.0.0 without IPv6), so
// nothing else listens there, on loopback or elsewhere.
bool portFree(uint16_t port);

}  // namespace pelmora::support
