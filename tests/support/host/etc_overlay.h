// /etc under an overlay for a host or end-to-end case that must let the
// system write its fixed files there (/etc/nftables-pelmora.conf, sshd
// drop-ins, ...): the machine's /etc is the lower layer, the case's scratch
// folder the upper one, so every write lands in the scratch and the
// machine's /etc stays exactly as it was.
//
//   std::string err = support::overlayEtc(scratch);   // "" when it stands
//   ... run commands; support::etcUpperFile(scratch, "nftables-pelmora.conf")
//   support::releaseEtcOverlay();                     // also at the end
//
// The mount is made in a private mount namespace of the calling process
// (made here when the process has none of its own yet), so it is never
// seen outside the test, and programs the test starts inherit it, in a
// network namespace too (`ip netns exec` keeps the caller's mounts).
// Call before any thread starts.
#pragma once

#include <filesystem>
#include <string>

namespace pelmora::support {

// Why no overlay can be made here (not root, no overlayfs), or "".
std::string etcOverlayMissing();

// Mounts the overlay on /etc with its upper and work folders under scratch
// (scratch/etc-upper, scratch/etc-work, made here); "" on success.
std::string overlayEtc(const std::filesystem::path& scratch);

// The file as the case wrote it (in the upper folder), which holds only what
// was written since the overlay stood.
std::filesystem::path etcUpperFile(const std::filesystem::path& scratch, const std::string& name);

// Takes the overlay down again (the namespace stays); a no-op without one.
void releaseEtcOverlay();

}  // namespace pelmora::support
