/*
 * Asks a release service what it offers and installs an offered release on this machine.
 * CheckLatest turns the service's JSON answer into an Info, and Apply takes such an Info through
 * download, checksum, signature, unpacking, file replacement and database migration. The order in
 * Apply is what protects the installation: digest, signature and archive layout are checked before
 * the first installed file changes. Later steps are not rolled back when one fails, so their
 * messages tell how far the update got. Network access goes through the fetch member, and a lock
 * file keeps two runs of Apply apart.
 */
#include "core/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/fd.h"
#include "core/file.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "core/text/utf8.h"

namespace pelmora::selfupdate {

namespace fs = std::filesystem;

namespace {

// Go's strconv.Atoi: an optional sign and decimal digits that fit; anything
// else reads as 0 here.
long long versionPart(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is taken off first.
  if (s.starts_with('+')) s.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole part must be a number: "0-rc1" stops at the dash and counts as 0, as does a value
  // too large for long long.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::array<long long, 3> versionParts(std::string_view v) {
  std::array<long long, 3> out{};
  size_t start = 0;
  // Missing parts keep their 0, so "1.2" equals "1.2.0"; a fourth part is ignored.
  for (size_t i = 0; i < 3 && start <= v.size(); i++) {
    size_t end = v.find('.', start);
    if (end == std::string_view::npos) end = v.size();
    out[i] = versionPart(v.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isFolder(const std::string& p) {
  // stat follows links, so a link to a folder counts as one.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The offered release out of the service's answer; a member of the wrong
// type is a failure, a missing one empty.
Result<Info> parseLatest(const std::string& body, bool& success) {
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    if (!j.is_object()) return fail("the answer is not a JSON object");
    // A missing member leaves success false, which CheckLatest reports as a failure; one that is
    // not a boolean throws and ends in the catch below.
    success = j.contains("success") && j.at("success").get<bool>();
    Info info;
    // No results is still a valid answer: the empty Info comes back without an error, and its
    // empty version compares as 0.0.0.
    if (!j.contains("results") || j.at("results").is_null()) return info;
    const nlohmann::json& r = j.at("results");
    if (!r.is_object()) return fail("\"results\" is not an object");
    // Null is treated like a missing member. Another type makes get throw, which the catch turns
    // into a failed Result.
    auto text = [&](const char* key, std::string& out) {
      if (r.contains(key) && !r.at(key).is_null()) out = r.at(key).get<std::string>();
    };
    text("version", info.Version);
    text("date", info.Date);
    text("file", info.File);
    text("hash", info.Hash);
    text("min_from", info.MinFrom);
    if (r.contains("changes") && !r.at("changes").is_null())
      info.Changes = r.at("changes").get<std::map<std::string, std::vector<std::string>>>();
    return info;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

// Another Apply holding the lock makes this one answer at once.
Result<Fd> takeLock(const std::string& path) {
  auto fd = lockFile(path, LockWait::once());
  if (fd) return std::move(*fd);
  if (fd.error().step == LockFailure::Step::Held) return fail("another update is running");
  return fail(errnoError("taking the update lock " + path, fd.error().err));
}

// The installation's scratch folder, removed with everything in it when
// the object goes.
class TempFolder {
 public:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it. Deleting these also rules out moves, hence the unique_ptr in makeTempFolder.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // A destructor has nobody to report to, so the error code only keeps remove_all from throwing.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Result<std::unique_ptr<TempFolder>> makeTempFolder(const fs::path& base, const std::string& product) {
  std::error_code ec;
  const fs::path dir = base.empty() ? fs::temp_directory_path(ec) : base;
  if (ec) return fail(ec.message());
  std::string tmpl = (dir / (product + "-update-XXXXXX")).string();
  // mkdtemp replaces the X's in the buffer itself, so afterwards tmpl holds the name of the folder
  // it created.
  if (!::mkdtemp(tmpl.data())) return fail("mkdtemp " + tmpl + ": " + errnoText(errno));
  return std::make_unique<TempFolder>(tmpl);
}

const std::string kRefusing = " \u2014 refusing to install";

}  // namespace

Updater New(std::string_view product, std::string_view baseURL) {
  const std::string p(product);
  const std::string root = RootFor(p);
  return Updater{.Product = p,
                 .LatestURL = std::string(baseURL) + "/api/release/" + p + "/latest",
                 .BinaryPath = "/usr/local/bin/" + p,
                 .WebappPath = root + "/webapp",
                 .DataPath = root + "/data",
                 .LockPath = root + "/update.lock"};
}

// An existing folder decides: the nested place wins, then the one directly under the root
// directory. With neither present the nested path is returned, though nothing is created here.
std::string RootFor(std::string_view product) {
  const std::string current = "/tarnvale/" + std::string(product);
  if (isFolder(current)) return current;
  const std::string legacy = "/" + std::string(product);
  if (isFolder(legacy)) return legacy;
  return current;
}

// Compares numbers, not text: "1.10.0" is above "1.9.3" because 10 > 9. The result is -1, 0 or 1.
int compareVersions(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < 3; i++) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

Status checkMinFrom(const Info& offered, std::string_view runningVersion) {
  // An empty minimum means any version may update. The bound is inclusive, so running exactly
  // MinFrom is enough.
  if (offered.MinFrom.empty() || compareVersions(runningVersion, offered.MinFrom) >= 0) return ok();
  return fail("version " + std::string(runningVersion) + " cannot update directly to " + offered.Version +
              ": update to " + offered.MinFrom + " (or later) first");
}

std::string expectedDigest(std::string_view checksumText) {
  const std::string t = text::trimSpace(checksumText);
  size_t end = 0;
  // Takes the first word, as checksum files often put a file name after the digest: "ABC1  x.zip"
  // gives "abc1". Walking by rune lets a multi-byte space end the word too. The lower case below
  // matches what secret::Hash produces.
  while (end < t.size()) {
    const text::Rune r = text::decodeRune(std::string_view(t).substr(end));
    if (text::isSpace(r.r)) break;
    end += r.size;
  }
  std::string word = t.substr(0, end);
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

Result<std::string> download(const Fetch& fetch, const std::string& url, std::chrono::milliseconds timeout,
                             std::size_t limit) {
  if (!fetch) return fail("no HTTP client");
  auto got = fetch(url, timeout, limit);
  if (!got) {
    // Only the size limit gets its own wording, in whole units of 2^20 bytes; other failures pass
    // through unchanged.
    if (got.error().is(ErrBodyTooLarge))
      return fail(url + " is larger than " + std::to_string(limit >> 20) + " MB: refusing to read it");
    return fail(std::move(got.error()));
  }
  if (got->status != 200) return fail(url + " returned HTTP " + std::to_string(got->status));
  return std::move(got->body);
}

Result<Info> Updater::CheckLatest() const {
  if (!fetch) return fail("could not reach " + LatestURL + ": no HTTP client");
  auto got = fetch(LatestURL, CheckLimit, MaxDownload);
  if (!got) {
    if (got.error().is(ErrBodyTooLarge))
      return fail("could not parse response from " + LatestURL + ": the answer is larger than " +
                  std::to_string(MaxDownload) + " bytes");
    return fail(rewrap(got.error(), "could not reach " + LatestURL + ": " + got.error().message()));
  }
  if (got->status != 200) return fail(LatestURL + " returned HTTP " + std::to_string(got->status));
  bool success = false;
  auto info = parseLatest(got->body, success);
  if (!info) return fail("could not parse response from " + LatestURL + ": " + info.error().message());
  if (!success) return fail(LatestURL + " reported failure");
  return info;
}

Status Updater::Apply(const Info& offered, std::string_view runningVersion) const {
  // Taken before anything else and kept in this local until Apply returns, so the lock spans the
  // downloads, the file changes and the migration.
  auto lock = takeLock(LockPath);
  if (!lock) return fail(std::move(lock.error()));
  if (auto m = checkMinFrom(offered, runningVersion); !m) return m;

  auto archive = download(fetch, offered.File, InstallLimit, MaxDownload);
  if (!archive) return fail(wrap(archive.error(), "downloading release"));
  auto checksum = download(fetch, offered.Hash, InstallLimit, MaxDownload);
  if (!checksum) return fail(wrap(checksum.error(), "downloading checksum"));
  const std::string expected = expectedDigest(*checksum);
  // Computed from the bytes in memory, the same ones that are unpacked later, so the archive
  // cannot change between check and use.
  const std::string actual = secret::Hash(*archive);
  if (expected != actual) return fail("checksum mismatch: expected " + expected + ", got " + actual + kRefusing);
  // The checksum comes from the same offer as the archive and only shows that the two agree. The
  // signature is checked against PublicKeys, with the product, the offered version and the
  // computed digest as input, and a release without one is refused.
  auto sig = download(fetch, offered.File + ".sig", InstallLimit, MaxDownload);
  if (!sig) return fail("this release is not signed (" + sig.error().message() + ")" + kRefusing);
  if (auto v = Verify(PublicKeys, Product, offered.Version, actual, *sig); !v)
    return fail(v.error().message() + kRefusing);

  // From here on each return removes the scratch folder through the unique_ptr.
  auto tmp = makeTempFolder(TempDir, Product);
  if (!tmp) return fail(wrap(tmp.error(), "creating temp dir"));
  const fs::path& dir = (*tmp)->path();
  if (auto x = extractZip(*archive, dir); !x) return fail(wrap(x.error(), "extracting release"));
  const fs::path newBinary = dir / Product;
  struct stat st {};
  // The layout is checked now because a missing piece found after the swap would leave a
  // half-finished installation.
  if (::stat(newBinary.c_str(), &st) != 0)
    return fail("release zip has no " + text::quote(Product) + " binary at its root: stat " + newBinary.string() +
                ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode))
    return fail("release zip has no " + text::quote(Product) + " binary at its root: " + newBinary.string() +
                " is not a file");
  if (!isFolder((dir / "webapp").string())) return fail("release zip has no \"webapp\" directory at its root");

  // The hook is optional. It runs once the release has passed its checks and before the first
  // installed file is touched, so a failure here can stop the update cleanly.
  if (PreUpdate)
    if (auto pre = PreUpdate(); !pre)
      return fail(wrap(pre.error(), "pre-update safety step failed, nothing was changed"));

  const std::string backup = BinaryPath + ".bak-" + std::string(runningVersion);
  // The copy must come before the swap: if RunningPath and BinaryPath are the same file, the old
  // program would already be gone. The name carries the running version, for example ".bak-1.4.2".
  if (auto c = copyFile(RunningPath, backup); !c)
    return fail(wrap(c.error(), "backing up current binary to " + backup));
  if (auto s = swapBinary(newBinary, BinaryPath); !s) return fail(wrap(s.error(), "installing new binary"));
  // Older backups go only after the new binary is in place; the one just made is kept.
  pruneBackups(BinaryPath, backup);
  if (auto w = syncDir(dir / "webapp", WebappPath); !w)
    return fail(wrap(w.error(), "new binary installed, but webapp sync failed"));
  // Unlike webapp, a data folder is optional in a release.
  if (isFolder((dir / "data").string()))
    if (auto d = syncDir(dir / "data", DataPath); !d)
      return fail(wrap(d.error(), "webapp synced, but data sync failed"));

  runner::Runner& r = run ? *run : runner::system();
  // BinaryPath now holds the new program, so the migration runs with the release's own code and
  // not with that of the process doing the update.
  auto migrated = r.run({.argv = {BinaryPath, "db", "migrate", "--output=json"}});
  std::string cause;
  std::string output;
  if (!migrated) {
    cause = migrated.error().message();
  } else {
    output = text::trimSpace(migrated->combined());
    if (migrated->status != 0)
      cause = migrated->status < 0 ? std::string("signal: killed") : "exit status " + std::to_string(migrated->status);
  }
  // cause is empty only when the command ran and exited with 0. The program's own output goes into
  // the message ahead of the cause.
  if (!cause.empty())
    return fail("binary and webapp installed, but `" + Product + " db migrate` failed: " + output + ": " + cause);
  return ok();
}

}  // namespace pelmora::selfupdate
