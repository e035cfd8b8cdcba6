// What the `antivirus` commands do, apart from binding flags and printing.
#pragma once

#include <string>

#include "core/error.h"
#include "core/report.h"

namespace pelmora::antivirus {

struct ScanRequest {
  std::string socket{};         // clamd's (Socket on the installed system)
  std::string home = "/home";   // where the accounts' folders are
  std::string account{};        // only this account's storage; empty: every account's
};

// One item {"active": Available(socket)}.
Result<Report> StatusReport(const std::string& socket);

// Scans <home>/<account>/storage (or every <home>/*/storage, in byte order)
// and lists the infected files; nothing is deleted or moved.
//
// The walk is made of descriptors, since root reads folders that customers
// may change while it runs: each folder is opened relative to its parent
// with O_NOFOLLOW | O_DIRECTORY (the account's folder and its storage
// included), so a folder swapped for a symbolic link is passed over instead
// of followed out of the storage; each file is opened with O_NOFOLLOW |
// O_NONBLOCK and checked with fstat, so a link or a pipe swapped in after
// the listing is neither scanned nor waited on. Entries are taken in byte
// order, folders entered where they come; links, devices, pipes and sockets
// are passed over without counting, as is a folder that cannot be read. A
// file that cannot be opened or scanned counts as skipped.
//
// Fails only when clamd is not there (checked first) or the account name is
// not valid.
Result<Report> ScanReport(const ScanRequest& req);

}  // namespace pelmora::antivirus
