#include "internal/gateway/http/response_writer.h"

#include <array>
#include <cstdio>
#include <optional>

namespace pelmora::gateway::http {

namespace {

// Field values lose CR and LF (no header can smuggle another one in).
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}


std::optional<int64_t> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

void Http1Writer::writeHeader(int status) {
  if (status_ != 0) return;
  if (status >= 100 && status < 200) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sent_ = hdr_;
}

IoResult Http1Writer::write(std::span<const char> data) {
  if (failed_) return {0, err_};
  if (status_ == 0) writeHeader(200);
  if (head_ || !bodyAllowed(status_)) {
    written_ += data.size();
    return {data.size(), {}};
  }
  size_t n = data.size();
  std::error_code over;
  if (auto cl = declaredLength(); cl >= 0 && written_ + n > static_cast<uint64_t>(cl)) {
    n = static_cast<size_t>(static_cast<uint64_t>(cl) - written_);
    over = std::make_error_code(std::errc::value_too_large);
  }
  std::span<const char> part = data.first(n);
  if (pending_.size() + part.size() <= OutBuffer) {
    pending_.append(part.data(), part.size());
  } else if (!sendOut(part, false)) {
    return {0, err_};
  }
  written_ += part.size();
  return {part.size(), over};
}

std::error_code Http1Writer::flush() {
  if (failed_) return err_;
  if (status_ == 0) writeHeader(200);
  if (!committed_ || !pending_.empty()) sendOut({}, false);
  return err_;
}

void Http1Writer::finish() {
  if (status_ == 0) writeHeader(200);
  if (failed_) return;
  if (!committed_ || !pending_.empty() || chunked_) sendOut({}, true);
  if (!head_ && bodyAllowed(status_) && declared_ >= 0 && written_ < static_cast<uint64_t>(declared_))
    keep_ = false;
}

void Http1Writer::abort() {
  if (failed_) return;
  keep_ = false;
  if (status_ != 0) sendOut({}, false);
  failed_ = true;
  if (!err_) err_ = std::make_error_code(std::errc::connection_aborted);
}

void Http1Writer::internalError() {
  if (status_ != 0) {
    keep_ = false;
    return;
  }
  hdr_ = Headers();
  hdr_.set("Content-Type", "text/plain; charset=utf-8");
  writeHeader(500);
  writeString("500 Internal Server Error");
  keep_ = false;
}

int64_t Http1Writer::declaredLength() {
  if (!lengthKnown_) {
    lengthKnown_ = true;
    auto v = parseLength(sent_.get("Content-Length"));
    declared_ = v ? *v : -1;
  }
  return declared_;
}

std::string Http1Writer::buildHeader(bool final) {
  Headers& h = sent_;
  const bool bodyOK = bodyAllowed(status_);
  int64_t cl = declaredLength();
  if (!sent_.get("Content-Length").empty() && cl < 0) h.del("Content-Length");
  h.del("Transfer-Encoding");
  if (!bodyOK) {
    if (status_ != 304) h.del("Content-Length");
    declared_ = -1;
  } else if (cl < 0) {
    if (final && !head_) {
      declared_ = static_cast<int64_t>(pending_.size());
      h.set("Content-Length", std::to_string(declared_));
    } else if (final && head_ && written_ > 0) {
      h.set("Content-Length", std::to_string(written_));
    } else if (!head_) {
      if (req_.version >= 11) {
        chunked_ = true;
        h.set("Transfer-Encoding", "chunked");
      } else {
        keep_ = false;
      }
    }
  }
  if (!h.has("Date")) h.set("Date", httpDate(std::chrono::system_clock::now()));
  if (equalFold(h.get("Connection"), "close")) keep_ = false;
  if (wire_.stopping() || wire_.abandonsBody()) keep_ = false;
  if (!keep_)
    h.set("Connection", "close");
  else if (req_.version == 10)
    h.set("Connection", "keep-alive");

  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(statusText(status_)) + "\r\n";
  for (const auto& f : h.fields()) {
    if (!validFieldName(f.name)) continue;
    out += f.name;
    out += ": ";
    out += cleanValue(f.value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool Http1Writer::sendOut(std::span<const char> extra, bool final) {
  std::array<std::string_view, 6> pieces;
  size_t n = 0;
  std::string head;
  char chunkHead[24];
  if (!committed_) {
    head = buildHeader(final);
    pieces[n++] = head;
    committed_ = true;
  }
  const size_t bodyLen = pending_.size() + extra.size();
  if (bodyLen > 0) {
    if (chunked_) {
      int len = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", bodyLen);
      pieces[n++] = std::string_view(chunkHead, static_cast<size_t>(len));
    }
    if (!pending_.empty()) pieces[n++] = pending_;
    if (!extra.empty()) pieces[n++] = std::string_view(extra.data(), extra.size());
    if (chunked_) pieces[n++] = "\r\n";
  }
  if (final && chunked_) pieces[n++] = "0\r\n\r\n";
  if (n == 0) return true;
  auto ec = wire_.send(std::span<const std::string_view>(pieces.data(), n));
  pending_.clear();
  if (ec) {
    failed_ = true;
    err_ = ec;
    return false;
  }
  return true;
}

}  // namespace pelmora::gateway::http
