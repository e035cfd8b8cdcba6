#include "internal/gateway/s3/service.h"

#include <array>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "core/secret/secret.h"
#include "core/text/go.h"
#include "core/text/throttled_log.h"
#include "internal/activity/vocabulary.h"
#include "internal/gateway/http/metered.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/http/query.h"
#include "internal/gateway/s3/errors.h"
#include "internal/gateway/s3/listing.h"
#include "internal/gateway/s3/multipart.h"
#include "internal/gateway/s3/objects.h"
#include "internal/gateway/s3/route.h"
#include "internal/secretbox/secretbox.h"

namespace pelmora::gateway::s3 {

namespace {

bool valued(const http::Query& q, std::string_view name) { return !q.get(name).value_or("").empty(); }

// The row is read on every request; only the opening of its sealed secret
// is remembered, keyed on the login as stored and the sealed bytes just
// read, so a new secret (new sealed bytes) is opened at its first request.
class StoreAccesses : public AccessStore {
 public:
  StoreAccesses(std::shared_ptr<Store> store, std::string key) : store_(std::move(store)), key_(std::move(key)) {}

  Result<std::optional<S3Access>> find(std::string_view accessKey) override {
    auto loaded = store_->load(accessKey);
    if (!loaded) return fail(loaded.error());
    if (!*loaded || !(*loaded)->secretEnc || (*loaded)->secretEnc->empty()) return std::optional<S3Access>();
    const std::string& sealed = *(*loaded)->secretEnc;
    auto secret = open((*loaded)->session.Login, sealed);
    if (!secret) {
      http::logLine("s3 " + text::quote(accessKey) + ": " + secret.error().message());
      return std::optional<S3Access>();
    }
    return std::optional<S3Access>(S3Access{
        .session = std::move((*loaded)->session), .enabled = (*loaded)->enabled, .secret = std::move(*secret)});
  }

  void logFailure(std::string_view remote) override { store_->LogFailedLogin(remote); }

 private:
  // More logins than this in use at once only cost an opening each.
  static constexpr size_t maxOpened = 4096;

  struct Opened {
    std::string sealed;
    std::string secret;
  };

  Result<std::string> open(const std::string& login, const std::string& sealed) {
    {
      std::lock_guard lock(mu_);
      if (auto it = opened_.find(login); it != opened_.end() && it->second.sealed == sealed) return it->second.secret;
    }
    auto secret = secretbox::Open(key_, sealed);
    if (!secret) return secret;
    std::lock_guard lock(mu_);
    if (opened_.size() >= maxOpened) opened_.clear();
    opened_[login] = Opened{.sealed = sealed, .secret = *secret};
    return secret;
  }

  const std::shared_ptr<Store> store_;
  const std::string key_;
  std::mutex mu_;
  std::unordered_map<std::string, Opened> opened_;  // by login as stored; guarded by mu_
};

Outcome dispatch(S3Request& q) {
  auto routed = route(q.r, q.bucket, q.key, q.q);
  if (auto* bad = std::get_if<S3Error>(&routed)) return *bad;
  switch (std::get<Op>(routed)) {
    case Op::ListBuckets: return listBuckets(q);
    case Op::Location: return location(q);
    case Op::CreateBucket: return createBucket(q);
    case Op::HeadBucket: return headBucket(q);
    case Op::DeleteBucket: return deleteBucket(q);
    case Op::GetObject: return getObject(q);
    case Op::PutObject: return putObject(q);
    case Op::CopyObject: return copyObject(q);
    case Op::DeleteObject: return deleteObject(q);
    case Op::ListObjects: return listObjects(q);
    case Op::DeleteObjects: return deleteObjects(q);
    case Op::ListParts: return listParts(q);
    case Op::UploadPart: return uploadPart(q);
    case Op::CreateUpload: return createUpload(q);
    case Op::CompleteUpload: return completeUpload(q);
    case Op::AbortUpload: return abortUpload(q);
  }
  return S3Error::Internal;
}

}  // namespace

std::shared_ptr<AccessStore> storeAccesses(std::shared_ptr<Store> store, std::string secretKey) {
  return std::make_shared<StoreAccesses>(std::move(store), std::move(secretKey));
}

std::string requestID() {
  // Drawn from the secure source a few hundred ids at a time: one call costs
  // as much as the rest of the id's work together, whatever it returns.
  thread_local std::array<unsigned char, 1024> pool{};
  thread_local size_t used = pool.size();
  if (used + 8 > pool.size()) {
    if (!secret::SecureRandom(std::span<unsigned char>(pool.data(), pool.size()))) pool.fill(0);
    used = 0;
  }
  const unsigned char* b = pool.data() + used;
  used += 8;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

std::optional<activity::Event> eventFor(const Finished& f, const Session& s, const std::string& ip) {
  if (f.status == 0 || f.status >= 400) return std::nullopt;
  std::string_view path = f.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  const size_t slash = path.find('/');
  // Bucket-level requests record nothing.
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::nullopt;

  activity::Event e;
  e.Account = s.Username;
  e.Source = std::string(activity::source::S3);
  e.Login = s.Login;
  e.IP = ip;
  e.Path = std::string(path);
  if (f.method == "GET") {
    if (valued(f.q, "uploadId")) return std::nullopt;
    // Only the first part of a ranged download counts as the download.
    if (!f.range.empty() && !f.range.starts_with("bytes=0-")) return std::nullopt;
    e.Action = std::string(activity::action::Download);
    e.Bytes = int64_t(f.bytesOut);
  } else if (f.method == "PUT") {
    if (valued(f.q, "partNumber")) return std::nullopt;
    if (!f.copySource.empty()) {
      e.Action = std::string(activity::action::Copy);
      e.Detail = f.copySource;
    } else {
      e.Action = std::string(activity::action::Upload);
      e.Bytes = int64_t(f.bytesIn);
    }
  } else if (f.method == "POST" && valued(f.q, "uploadId")) {
    e.Action = std::string(activity::action::Upload);
  } else if (f.method == "DELETE" && !valued(f.q, "uploadId")) {
    e.Action = std::string(activity::action::Delete);
  } else {
    return std::nullopt;
  }
  return e;
}

S3::S3(S3Options o)
    : o_(std::move(o)),
      path_({.source = std::string(activity::source::S3),
             .events = o_.events,
             .bandwidth = o_.bandwidth,
             .mounted = o_.mounted}) {}

void S3::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Server", "pelmora");
  w.header().set("x-amz-request-id", requestID());
  const auto now = o_.now ? o_.now() : std::chrono::system_clock::now();
  const std::string remote =
      http::remoteOf(r, o_.trustedProxies ? o_.trustedProxies() : std::vector<netutil::Network>{});
  const std::string ip = http::hostOf(remote);
  if (!o_.accesses) return writeS3Error(w, r, S3Error::Internal);

  // Authenticate: the signature before anything else, the body included.
  std::optional<S3Access> found;
  SecretLookup lookup = [&](std::string_view key) -> Result<std::optional<std::string>> {
    auto a = o_.accesses->find(key);
    if (!a) {
      // A stalled or lost database fails every request alike: one line says so.
      text::LogThrottled("s3 access lookup", "s3: " + a.error().message());
      return fail(a.error());
    }
    if (!*a) return std::optional<std::string>();
    found = std::move(**a);
    return std::optional<std::string>(found->secret);
  };
  auto sig = verifySigV4(r, now, lookup, o_.sigDebug, &keys_);
  std::optional<S3Error> refused;
  if (!sig)
    refused = sig.error();
  else if (!found->enabled)
    refused = S3Error::AccessDenied;
  if (refused) {
    // Anonymous and presigned requests refused as AccessDenied prove no
    // guess at a secret; a look-up that failed is the server's fault.
    const bool anonymous = *refused == S3Error::AccessDenied && !r.headers.has("Authorization");
    if (*refused != S3Error::Internal && !anonymous) {
      o_.accesses->logFailure(remote);
      if (found) {
        activity::Event e = path_.event(found->session, ip, activity::action::LoginFailed);
        e.Failed = true;
        path_.record(std::move(e));
      }
    }
    return writeS3Error(w, r, *refused);
  }
  const Session& sess = found->session;

  // A locked vault has nothing to serve but an empty folder.
  if (!path_.checkUnlocked(sess)) return writeS3Error(w, r, S3Error::VaultLocked);
  if (!path_.takeShare(sess)) {
    w.header().set("Retry-After", std::string(BusyRetryAfter));
    return writeS3Error(w, r, S3Error::SlowDown);
  }
  path_.logLogin(sess, ip);

  // Pacing and counting in both directions.
  Meter meter;
  const Limits limits = path_.limits(sess);
  http::MeteredResponse mw(w, limitersOf(limits.down), &meter.out);
  http::meterBody(r, limitersOf(limits.up), &meter.in);

  std::string_view rest = r.path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  const std::string bucket(rest.substr(0, slash));
  const std::string key(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
  const http::Query query = http::Query::Parse(r.rawQuery);

  // The file work, as the account, inside the access's folder.
  auto work = [&](const fsaccess::Space& space) {
    S3Request q{.w = mw,
                .r = r,
                .space = space,
                .sess = sess,
                .sig = *sig,
                .bucket = bucket,
                .key = key,
                .q = query,
                .hashing = o_.hashing.get()};
    if (auto bad = dispatch(q)) writeS3Error(mw, r, *bad);
  };
  auto finished = [&](int status) {
    const Finished f{.method = r.method,
                     .path = r.path,
                     .q = query,
                     .range = r.header("Range"),
                     .copySource = r.header("x-amz-copy-source"),
                     .status = status,
                     .bytesIn = meter.in.load(),
                     .bytesOut = meter.out.load()};
    return eventFor(f, sess, ip);
  };
  path_.serveInSpace(sess, mw, work,
                     {.unavailable =
                          [&](http::ResponseWriter& out, const Error& e) {
                            // A folder leading out is refused as the client's; any other is ours.
                            writeS3Error(out, r,
                                         e.is(fsaccess::ErrEscapes) ? S3Error::AccessDenied : S3Error::Internal);
                          },
                      .internal = [&](http::ResponseWriter& out) { writeS3Error(out, r, S3Error::Internal); },
                      .finished = finished});
}

}  // namespace pelmora::gateway::s3
