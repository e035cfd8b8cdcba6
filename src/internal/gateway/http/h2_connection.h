// The connection loop under an HTTP/2 session: the connection's own thread
// runs it on the connection's io_context, with a read always pending, one
// write at a time, the timers, and the work stream threads post.
//
// Time limits: until the first request has arrived the connection has until
// firstDeadline (the preface and the first request's headers within the
// header time-out); after that, 120 s (idleTimeout) with no stream open end
// it with a GOAWAY. A write to the peer that makes no progress for the stall
// limit cuts the connection; a stream the peer stops reading is cut by its
// own stall limit (see h2_session.h) while the others go on.
//
// Stopping: at the listener's stop the session sends GOAWAY at once; the
// streams in flight may finish, and the connection closes when the last has
// ended, or is cut with the others at the end of the grace period.
#pragma once

#include <chrono>
#include <string>

#include "internal/gateway/http/h2_session.h"
#include "internal/gateway/http/message.h"
#include "internal/net/conn.h"

namespace pelmora::gateway::http {

struct Settings;

// Whether the TLS handshake of c chose "h2".
bool negotiatedH2(net::Conn& c);

// Serves c (TLS, "h2" negotiated) until the session ends, then closes it.
void serveH2(net::Conn& c, const Handler& handler, const Settings& settings, StreamThreads& threads,
             std::string remote, std::chrono::steady_clock::time_point firstDeadline);

}  // namespace pelmora::gateway::http
