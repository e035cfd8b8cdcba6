// The general self-updater of a product of the family: which release the
// release service offers, and installing it in place once it is proven to
// be the maker's (a published SHA-256 and an Ed25519 signature over the
// product, the version and that digest).
//
// An installation goes: verified download (nothing installed touched), the
// pre-update step (a database dump), a copy of the running executable
// beside the installed one, the new executable renamed in, the panels' and
// data files copied over the installed ones, then the new executable's own
// `db migrate`. Each failure stops it with a text that says how far it got;
// nothing is rolled back. Two installations never run at once: Apply holds
// an exclusive lock file in the install root throughout.
//
// The network and the programs run are replaceable (Fetch, the runner), so
// the whole installation runs in tests against scratch folders.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"

namespace pelmora::selfupdate {

// One release as the service describes it (the "results" of its answer).
struct Info {
  std::string Version{};  // X.Y.Z
  std::string Date{};     // passed through as the service writes it
  std::string File{};     // absolute URL of the release zip
  std::string Hash{};     // absolute URL of its checksum file
  // The release notes, passed through; none when the service gave null or
  // nothing.
  std::optional<std::map<std::string, std::vector<std::string>>> Changes{};
  std::string MinFrom{};  // lowest version that may update straight to it
};

// One GET, as the updater needs it: the status and the body. A body over
// maxBody fails, marked ErrBodyTooLarge; a transport failure is any other
// failure.
struct Fetched {
  int status = 0;
  std::string body{};
};
using Fetch =
    std::function<Result<Fetched>(const std::string& url, std::chrono::milliseconds limit, std::size_t maxBody)>;
inline constexpr Sentinel ErrBodyTooLarge{"body too large"};

// The most of any download held (exactly this is accepted).
inline constexpr std::size_t maxDownloadBytes = std::size_t{256} << 20;
// Per request: the release check, and each file of an installation.
inline constexpr std::chrono::seconds CheckLimit{10};
inline constexpr std::chrono::seconds InstallLimit{180};

// The 19-character tag that opens the signed message: the signing scheme
// and its version, fixed by the release service's signing set-up.
inline constexpr std::string_view SignatureTag = "tarnvale-release-v1";

struct Updater {
  std::string Product;
  std::string LatestURL;
  std::string BinaryPath;
  std::string WebappPath;
  std::string DataPath;
  std::function<Status()> PreUpdate{};
  std::vector<std::string> PublicKeys{};  // raw Ed25519 keys, 32 bytes each

  // How it reaches the service, and where the rest lives; New sets these.
  Fetch fetch{};
  runner::Runner* run = nullptr;  // null: the system runner
  // The running executable, copied to BinaryPath.bak-<version>.
  std::string RunningPath = "/proc/self/exe";
  // Where the temporary folder of an installation is made.
  std::filesystem::path TempDir{};  // empty: the system's temporary folder
  // The lock file that keeps two installations apart.
  std::string LockPath;
  std::size_t MaxDownload = maxDownloadBytes;

  // The offered release, or "could not reach %s: %w", "%s returned HTTP
  // %d", "could not parse response from %s: %w", "%s reported failure".
  Result<Info> CheckLatest() const;
  // Installs the offered release over the running version (the steps
  // above); "another update is running" while another Apply holds the lock.
  Status Apply(const Info& offered, std::string_view runningVersion) const;
};

// An Updater for the product word with LatestURL (base + "/api/release/" +
// product + "/latest"), BinaryPath, WebappPath, DataPath and LockPath set;
// PreUpdate, PublicKeys and fetch are the caller's.
Updater New(std::string_view product, std::string_view baseURL);

// The install root: /tarnvale/<product> when that is a folder, else
// /<product> when that is one (an install from before the move), else
// /tarnvale/<product>.
std::string RootFor(std::string_view product);

// -1, 0 or 1: X.Y.Z compared part by part as numbers (a missing or
// non-numeric part is 0; parts after the third are ignored).
int compareVersions(std::string_view a, std::string_view b);

// Nothing when the running version may update straight to the offered one.
Status checkMinFrom(const Info& offered, std::string_view runningVersion);

// The first white-space-separated word of a checksum file, lower case;
// empty when it has none.
std::string expectedDigest(std::string_view checksumText);

// The signed message: tag, product, version and hex digest, one line each.
std::string signedMessage(std::string_view product, std::string_view version, std::string_view sha256Hex);

// Nothing when the signature file (standard base64 of 64 bytes, white
// space around allowed) verifies under one of the keys; otherwise "release
// version %q is not a plain X.Y.Z", "the release signature is not a valid
// ed25519 signature" or "the release signature does not match any trusted
// key".
Status Verify(const std::vector<std::string>& keys, std::string_view product, std::string_view version,
              std::string_view sha256Hex, std::string_view signatureFile);

// Standard base64 keys, comma-separated; entries that do not decode to 32
// bytes are skipped.
std::vector<std::string> trustedKeys(std::string_view list);

// A GET of at most `limit` bytes of body (exactly the limit is accepted):
// the transport's failure as it comes, "%s returned HTTP %d", "%s is larger
// than %d MB: refusing to read it".
Result<std::string> download(const Fetch& fetch, const std::string& url, std::chrono::milliseconds timeout,
                             std::size_t limit = maxDownloadBytes);

// --- The file steps -----------------------------------------------------

// Writes every entry of the zip beneath target: names are cleaned as rooted
// paths, so none lands outside it; folders 0755; files with the entry's
// permission bits (0644 when it has none), never set-id or sticky. An
// entry that is neither a file nor a folder (a symbolic link) is refused.
// The entries are those of the central directory: an archive cut short
// anywhere (its directory or end record incomplete) is refused as damaged.
Status extractZip(std::string_view archive, const std::filesystem::path& target);

// Creates the missing folders down to dir, each with exactly mode (the
// umask aside); folders that exist are left as they are.
Status mkdirAllMode(const std::filesystem::path& dir, mode_t mode);

// The whole file from `from` written to `to` (replaceFile: a reader sees
// the old copy or the new one): made with the source's permission bits, or
// keeping the mode and owner of the copy that stood. A link at `to` is
// refused, never followed.
Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The new executable written beside dest (0755, root) and renamed over it.
Status swapBinary(const std::filesystem::path& newFile, const std::filesystem::path& dest);

// Removes every file named dest.bak-* but keep; failures are ignored.
void pruneBackups(const std::filesystem::path& binaryPath, const std::filesystem::path& keep);

// Copies the source tree over dest, folders before their content, names in
// byte order. Folders it has to create get 0755 root:root; folders that
// exist keep their owner and mode (a panel's 0700 sessions folder stays
// its own). Each file is written beside its target and renamed over it
// (so a reader never sees half a file, and a link at the target is
// replaced, never followed), with the source's permission bits less group
// and other write, owned by root. Files only in dest stay.
Status syncDir(const std::filesystem::path& src, const std::filesystem::path& dest);

}  // namespace pelmora::selfupdate
