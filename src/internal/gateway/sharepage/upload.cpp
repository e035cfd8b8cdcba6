// The files an upload link receives: one multipart request, each file
// reserved against the link's counters before a byte of it is read, written
// under a temporary reserved name, checked, counted and only then given a
// name that never replaces anything.
#include "internal/gateway/sharepage/upload.h"

#include <fcntl.h>

#include <chrono>
#include <iostream>
#include <vector>

#include "core/json/value.h"
#include "core/secret/secret.h"
#include "internal/activity/vocabulary.h"
#include "internal/antivirus/antivirus.h"
#include "internal/fsaccess/storage.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/multipart.h"
#include "internal/gateway/http/write_json.h"
#include "internal/gateway/sharepage/context.h"
#include "internal/notify/notify.h"
#include "internal/share/link.h"

namespace pelmora::gateway::sharepage {

namespace {

constexpr auto kUploadWindow = std::chrono::minutes(5);
constexpr auto kInfectedWindow = std::chrono::minutes(10);
// The pieces a received file is written in: the reader's full span (192
// KiB), which its buffer holds with the look-ahead behind it, so a piece
// costs one read of the socket and no large move in the buffer. Whole
// pieces keep every write on a 64 KiB boundary; below 256 KiB, since a
// write of an aligned 256 KiB has the page cache take a folio of that
// size, which costs several times as much where the free memory lies in
// smaller blocks (seen on our machines when a link upload followed an
// explorer PUT).
constexpr size_t kWritePiece = http::MaxFullSpanBytes;

struct UploadResult {
  std::string name;
  uint64_t size = 0;
  std::string error;
};

json::Value resultJSON(const UploadResult& r) {
  json::Record o;
  o.set("name", r.name);
  if (r.size > 0) o.set("size", r.size);
  if (!r.error.empty()) o.set("error", r.error);
  return o;
}

void answerFailed(ShareCtx& c, int status, std::string_view code) {
  http::writeJSON(c.w, status, json::Fields{{"error", std::string(code)}, {"success", false}});
}

std::string base36(uint64_t v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

WallClock notifyClock(const Shares& s) {
  if (!s.options().now) return {};
  return s.options().now;
}

}  // namespace

// --- naming ----------------------------------------------------------------

std::string nameCandidate(std::string_view name, size_t i) {
  if (i == 0) return std::string(name);
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(i) + ")" + std::string(ext);
}

Result<std::string> placeUpload(const fsaccess::Space& sp, const std::string& tmp, std::string_view name) {
  for (size_t i = 0; i < NameCandidates; ++i) {
    std::string cand = nameCandidate(name, i);
    Status st = sp.Link(tmp, cand);
    if (st) {
      (void)sp.Remove(tmp);
      return cand;
    }
    if (fsaccess::isExist(st.error())) continue;
    // No hard links here (or another refusal of them): rename instead.
    return placeUploadByRename(sp, tmp, name);
  }
  return fail(fsaccess::sysError("link", std::string(name), EEXIST));
}

Result<std::string> placeUploadByRename(const fsaccess::Space& sp, const std::string& tmp, std::string_view name) {
  for (size_t i = 0; i < NameCandidates; ++i) {
    std::string cand = nameCandidate(name, i);
    // Looking first and renaming after would replace a file made between
    // the two: the rename itself refuses a taken name.
    Status st = sp.RenameNoReplace(tmp, cand);
    if (st) return cand;
    if (fsaccess::isExist(st.error())) continue;
    return fail(st.error());
  }
  return fail(fsaccess::sysError("rename", std::string(name), EEXIST));
}

std::string secretSuffix() {
  if (auto s = secret::GenerateAlphanumeric(12)) return *s;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return base36(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

namespace {

// --- the counters --------------------------------------------------------------

struct Reservation {
  uint64_t limit = 0;    // bytes; 0: none
  uint64_t perFile = 0;  // the link's size per file in bytes; 0: none
  std::string error;     // an upload error code
};

Reservation refused(std::string_view code) { return Reservation{.limit = 0, .perFile = 0, .error = std::string(code)}; }

Reservation reserveFile(ShareCtx& c) {
  db::Handle h = c.s.options().db;
  const std::string& id = c.link.link.ID;
  auto rows = h.query("SELECT max_file_mb, max_total_mb, bytes_total FROM shares WHERE id = ?", {id});
  if (!rows || rows->rows.empty()) return refused(uploaderr::Failed);
  const db::Row& row = rows->rows.front();
  auto fileMB = row.u64(0), totalMB = row.u64(1), total = row.u64(2);
  if (!fileMB || !totalMB || !total) return refused(uploaderr::Failed);
  auto counted = h.exec(
      "UPDATE shares SET files_count = files_count + 1, last_access_at = UTC_TIMESTAMP() WHERE id = ? AND "
      "state = 'enable' AND (max_files = 0 OR files_count < max_files) AND "
      "(expires_at IS NULL OR expires_at > UTC_TIMESTAMP())",
      {id});
  if (!counted) return refused(uploaderr::Failed);
  if (counted->affected != 1) return refused(uploaderr::LimitFiles);
  Reservation out{.limit = *fileMB * share::MiB, .perFile = *fileMB * share::MiB, .error = {}};
  if (*totalMB > 0) {
    const uint64_t cap = *totalMB * share::MiB;
    if (*total >= cap) {
      // releaseFile(0)
      (void)h.exec(
          "UPDATE shares SET files_count = GREATEST(files_count, 1) - 1, bytes_total = GREATEST(bytes_total, ?) - ? "
          "WHERE id = ?",
          {uint64_t{0}, uint64_t{0}, id});
      return refused(uploaderr::LimitTotal);
    }
    const uint64_t room = cap - *total;
    if (out.limit == 0 || room < out.limit) out.limit = room;
  }
  return out;
}

void releaseFile(ShareCtx& c, uint64_t bytes) {
  db::Handle h = c.s.options().db;
  (void)h.exec(
      "UPDATE shares SET files_count = GREATEST(files_count, 1) - 1, bytes_total = GREATEST(bytes_total, ?) - ? "
      "WHERE id = ?",
      {bytes, bytes, c.link.link.ID});
}

// The link's total with the file's bytes, when the link's total limit
// allows them at this moment.
Result<bool> addBytes(ShareCtx& c, uint64_t bytes) {
  // Adding nothing changes no row, which the server reports as no match;
  // and nothing never passes the total.
  if (bytes == 0) return true;
  db::Handle h = c.s.options().db;
  auto res = h.exec(
      "UPDATE shares SET bytes_total = bytes_total + ? WHERE id = ? AND "
      "(max_total_mb = 0 OR bytes_total + ? <= max_total_mb * 1048576)",
      {bytes, c.link.link.ID, bytes});
  if (!res) return fail(res.error());
  return res->affected == 1;
}

// --- the antivirus --------------------------------------------------------------

std::string scanUpload(ShareCtx& c, const fsaccess::Space& sp, const std::string& tmp) {
  auto f = sp.Open(tmp);
  if (!f) return std::string(uploaderr::NotScanned);
  auto verdict = antivirus::Scan(c.s.options().antivirusSocket, antivirus::fdSource(f->fd()));
  (void)f->close();
  const std::string& id = c.link.link.ID;
  if (!verdict) {
    http::logLine("share " + id + ": antivirus: " + verdict.error().message());
    return std::string(uploaderr::NotScanned);
  }
  if (!verdict->infected) return "";
  http::logLine("share " + id + ": infected upload refused (" + verdict->signature + ")");
  db::Handle h = c.s.options().db;
  (void)notify::FireAccount(h, c.link.acct.Username, "share_infected", "danger",
                            notify::Params{{"signature", verdict->signature}}, "/shares", "share-infected:" + id,
                            kInfectedWindow, notifyClock(c.s));
  return std::string(uploaderr::Infected);
}

void tellOwner(ShareCtx& c, size_t count) {
  db::Handle h = c.s.options().db;
  const std::string& id = c.link.link.ID;
  auto rows = h.query("SELECT label, path FROM shares WHERE id = ?", {id});
  if (!rows || rows->rows.empty()) return;
  std::string name = rows->rows.front().str(0);
  if (name.empty()) name = "/" + share::CleanPath(rows->rows.front().str(1));
  (void)notify::FireAccount(h, c.link.acct.Username, "share_upload", "info",
                            notify::Params{{"files", std::to_string(count)}, {"name", name}}, "/shares",
                            "share-upload:" + id, kUploadWindow, notifyClock(c.s));
}

// --- one file --------------------------------------------------------------------

UploadResult receive(ShareCtx& c, const fsaccess::Space& sp, http::MultipartReader& parts,
                     const http::Part& part) {
  UploadResult res;
  res.name = share::SafeName(*part.fileName);
  auto refuse = [&](std::string_view code) {
    res.error = std::string(code);
    return res;
  };

  Reservation rsv = reserveFile(c);
  if (!rsv.error.empty()) return refuse(rsv.error);

  const std::string tmp = std::string(fsaccess::TempPrefix) + secretSuffix();
  auto file = sp.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!file) {
    releaseFile(c, 0);
    return refuse(uploaderr::Failed);
  }
  auto drop = [&](std::string_view code, uint64_t giveBack = 0) {
    (void)sp.Remove(tmp);
    releaseFile(c, giveBack);
    return refuse(code);
  };

  // The body goes to the file straight from the reader's buffer (copying
  // it out first would cost a second pass over every byte), in whole pieces
  // of kWritePiece at offsets that are multiples of it, however the socket
  // cut the body: pieces cut where each read ended land across page and
  // folio boundaries, which costs the kernel a quarter more per byte.
  const gateway::Limiters up = c.s.limiters(c.link, "up");
  uint64_t got = 0;
  std::optional<Error> failure;
  while (true) {
    size_t want = kWritePiece - static_cast<size_t>(got % kWritePiece);
    if (rsv.limit > 0) want = static_cast<size_t>(std::min<uint64_t>(want, rsv.limit + 1 - got));
    // Paced like every metered read: a slice at most, then its wait.
    if (!up.empty()) want = std::min(want, gateway::SliceBytes);
    if (want == 0) break;
    http::MultipartReader::Span r = parts.readFullSpan(want);
    if (!up.empty()) gateway::pace(up, static_cast<int64_t>(r.data.size()));
    if (!r.data.empty()) {
      auto w = file->write(std::string_view(r.data.data(), r.data.size()));
      if (!w) {
        failure = w.error();
        break;
      }
      got += r.data.size();
    }
    if (r.ec) {
      failure = Error("read the upload: " + r.ec.message());
      break;
    }
    if (r.data.empty()) break;
  }
  Status closed = file->close();
  if (!failure && !closed) failure = closed.error();
  if (failure) return drop(fsaccess::isNoSpace(*failure) ? uploaderr::NoSpace : uploaderr::Failed);

  if (rsv.limit > 0 && got > rsv.limit) {
    return drop(rsv.perFile > 0 && got > rsv.perFile ? uploaderr::LimitFileSize : uploaderr::LimitTotal);
  }

  const std::string& socket = c.s.options().antivirusSocket;
  if (!socket.empty() && antivirus::Available(socket)) {
    std::string code = scanUpload(c, sp, tmp);
    if (!code.empty()) return drop(code);
  }

  auto added = addBytes(c, got);
  if (!added) return drop(uploaderr::Failed);
  if (!*added) return drop(uploaderr::LimitTotal);

  auto stored = placeUpload(sp, tmp, res.name);
  if (!stored) return drop(uploaderr::Failed, got);

  c.log(activity::action::Upload, c.storagePath(*stored), got, false);
  res.name = *stored;
  res.size = got;
  return res;
}

}  // namespace

// --- the request -------------------------------------------------------------------

void upload(ShareCtx& c) {
  auto boundary = http::formBoundary(c.r.header("Content-Type"));
  if (!boundary) return answerFailed(c, 400, "bad_request");

  std::vector<UploadResult> results;
  const auto receiveAll = [&](const fsaccess::Space& sp) {
    http::MultipartReader parts([&r = c.r](std::span<char> b) { return r.read(b); }, *boundary);
    while (results.size() < MaxUploadResults) {
      // A body that breaks off ends the list like its end does.
      auto part = parts.next();
      if (!part || !*part) break;
      if (!(*part)->fileName) continue;
      results.push_back(receive(c, sp, parts, **part));
    }
  };
  const std::string logAs = "share upload " + c.link.link.ID;
  const HTTPAnswers answers{.unavailable =
                                [&](http::ResponseWriter&, const Error& e) {
                                  http::logLine(logAs + ": " + e.message());
                                  answerFailed(c, 500, "failed");
                                },
                            .internal = [&](http::ResponseWriter&) { answerFailed(c, 500, "failed"); },
                            .logAs = logAs};
  // Opened beneath the storage by the kernel: a folder swapped for a link
  // leading out fails here instead of being followed.
  c.s.requests().serveInSpace(ownerOf(c.link, c.link.link.Path, false), c.w, receiveAll, answers);
  if (c.w.status() != 0) return;

  size_t stored = 0;
  for (const UploadResult& r : results)
    if (r.error.empty()) ++stored;
  if (stored > 0) tellOwner(c, stored);

  const bool failed = stored != results.size();
  if (c.r.header("X-Requested-With") == "pelmora-share") {
    json::Array files;
    for (const UploadResult& r : results) files.push_back(resultJSON(r));
    http::writeJSON(c.w, 200,
                    json::Fields{{"files", std::move(files)}, {"success", !results.empty() && !failed}});
    return;
  }
  UploadedData d;
  for (const UploadResult& r : results) d.files.push_back(UploadedFile{.name = r.name, .error = r.error});
  d.failed = failed;
  c.page(200, PageUploaded, d);
}

}  // namespace pelmora::gateway::sharepage
