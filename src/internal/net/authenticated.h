// Whether the request served on this thread carried accepted credentials.
//
// A connection that has never carried such a request waits for its next
// one no longer than the header time-out, not the kept-alive idle time, so
// that connections without credentials (or with wrong ones) cannot hold a
// listener's places for two minutes each. The protocols authenticate deep
// in their handlers, on the thread that serves the request (a worker, or an
// HTTP/2 stream thread), and the account-request path is the step each of
// them passes once it knows whose request it is: it marks the thread, and
// the connection's code takes the mark around each request.
#pragma once

namespace pelmora::net {

// The request now served on this thread authenticated.
void markAuthenticated();
// Whether it did since the last take; clears the mark.
bool takeAuthenticated();

}  // namespace pelmora::net
