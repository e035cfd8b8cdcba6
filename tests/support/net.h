// Small loopback helpers for tests that start servers of their own.
#pragma once

namespace pelmora::support {

// Does something accept TCP connections on 127.0.0.1:port?
bool acceptsOnLoopback(int port);

}  // namespace pelmora::support
