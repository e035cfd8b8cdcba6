// Talking to the ClamAV daemon (clamd) over its local unix socket.
//
// clamd only ever gets the bytes of a file, streamed with the INSTREAM
// command: never a path or a descriptor, so it needs no access to customer
// storage and a file swapped on disk meanwhile cannot change what is judged.
// The socket path is a value: the commands and the daemon pass Socket, tests
// pass their own clamd's.
//
// Available and Scan share no state; every Scan has its own connection, so
// any number may run at once (from inside a RunAs too: the socket must then
// be writable by the account, or the connection is refused).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::antivirus {

// clamd's control socket on the installed system.
inline constexpr std::string_view Socket = "/run/clamav/clamd.ctl";

// clamd refused the stream because it passed its StreamMaxLength.
inline constexpr Sentinel ErrTooLarge{"the file is larger than the antivirus accepts"};

// What a Scan reads from: fills up to n bytes of buf and returns how many; 0
// means the end. The same shape as fsaccess::Reader, so either passes.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

// A Source reading a descriptor from where it stands to its end; the
// descriptor stays the caller's (not closed). EINTR is retried.
Source fdSource(int fd);

struct Verdict {
  bool infected = false;
  std::string signature{};  // only when infected
};

// Bounds of one Scan; the defaults are the system's.
struct Timeouts {
  // Connecting to the socket.
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  // Everything after the connection (each send and the answer), from the
  // moment it is made: a stalled daemon cannot hold a caller for longer.
  std::chrono::milliseconds total{std::chrono::minutes(10)};
};

// Whether socket exists and is a socket (a symbolic link to one counts).
bool Available(const std::string& socket);

// Streams the source to clamd in chunks of at most 65,536 bytes and returns
// its verdict. The source is read to its end and not closed. A failure is
// never also a verdict: clamd's own error answers come back as failures with
// its text (ErrTooLarge past its size limit); a connection refused, a send
// that fails and a deadline passed are failures too.
Result<Verdict> Scan(const std::string& socket, const Source& source, const Timeouts& limits = {});

// clamd's answer to INSTREAM, NULs and trailing blanks included:
// "stream: OK" is clean, "stream: <name> FOUND" infected with <name>,
// "... size limit exceeded ..." ErrTooLarge, nothing "no answer from clamd",
// anything else "clamd: <answer>".
Result<Verdict> ParseAnswer(std::string_view answer);

}  // namespace pelmora::antivirus
