/*
 * Answers HTTP requests for one folder of a storage account, from the token check to the hand-over
 * of the file work. A request goes through a fixed row of gates, each of which writes its own
 * failure and ends the request; what gets past them carries a Session that the later steps work
 * from. For file requests the response and the body are metered, and the work runs as a callback
 * inside the account-request path. It leaves a Call behind, which the closing callback turns into
 * an activity event. The JSON budget and the hash slots belong to the object, so its requests
 * share them.
 */
#include "internal/gateway/rest/rest.h"

#include "core/json/value.h"
#include "core/text/go.h"
#include "core/text/throttled_log.h"
#include "internal/activity/vocabulary.h"
#include "internal/gateway/http/metered.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/http/write_json.h"
#include "internal/gateway/rest/errors.h"
#include "internal/gateway/rest/files.h"
#include "internal/gateway/rest/parse.h"

namespace pelmora::gateway::rest {

namespace {

// The text goes out byte for byte, so an edit has to keep it valid JSON. The raw string ends only
// at a closing parenthesis followed by json and a quote, so plain quotes and parentheses need no
// escapes.
constexpr std::string_view kDocument = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "Pelmora REST API",
    "version": "1",
    "description": "One token opens one folder of a storage account. Send it as \"Authorization: Bearer <token>\". Every answer is JSON with \"success\"; a failure carries \"error\", an object of \"code\" (machine-readable) and \"message\". A client that can only send GET and POST may send a POST with the header X-HTTP-Method-Override, or the query parameter _method, set to PUT, PATCH or DELETE."
  },
  "servers": [
    {
      "url": "https://{host}:2084",
      "variables": {"host": {"default": "storage.example.com"}}
    }
  ],
  "components": {
    "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer"}}
  },
  "security": [{"bearer": []}],
  "paths": {
    "/v1/me": {
      "get": {
        "summary": "Who the token is: its access, account, read-only flag and limits",
        "responses": {"200": {"description": "the token's identity and limits"}}
      }
    },
    "/v1/files/{path}": {
      "parameters": [
        {"name": "path", "in": "path", "required": true, "description": "a path inside the folder of the access; empty for the folder itself", "schema": {"type": "string"}}
      ],
      "get": {
        "summary": "List a folder (limit, cursor), download a file (Range, If-None-Match with the ETag), or ?stat=1 for metadata (hash=sha256 adds the file's SHA-256)",
        "parameters": [
          {"name": "limit", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 1000, "default": 200}},
          {"name": "cursor", "in": "query", "schema": {"type": "string"}},
          {"name": "stat", "in": "query", "schema": {"type": "string"}},
          {"name": "hash", "in": "query", "schema": {"type": "string", "enum": ["sha256"]}}
        ],
        "responses": {
          "200": {"description": "a listing (with next_cursor while more entries follow), metadata, or the file"},
          "206": {"description": "the ranges asked for"},
          "404": {"description": "not_found"}
        }
      },
      "put": {
        "summary": "Upload the raw body as the file, of any size. overwrite=false or If-None-Match: * refuse an existing file; If-Match: <etag> refuses a changed one; parents=false creates no folders",
        "parameters": [
          {"name": "overwrite", "in": "query", "schema": {"type": "boolean", "default": true}},
          {"name": "parents", "in": "query", "schema": {"type": "boolean", "default": true}}
        ],
        "requestBody": {"content": {"application/octet-stream": {"schema": {"type": "string", "format": "binary"}}}},
        "responses": {
          "200": {"description": "replaced"},
          "201": {"description": "created"},
          "412": {"description": "exists or etag_mismatch"},
          "507": {"description": "no_space"}
        }
      },
      "post": {
        "summary": "A JSON action: upload (content_base64, up to 32 MB), mkdir, move or copy (to, overwrite), delete (recursive)",
        "requestBody": {
          "content": {
            "application/json": {
              "schema": {
                "type": "object",
                "properties": {
                  "action": {"type": "string", "enum": ["upload", "mkdir", "move", "copy", "delete"]},
                  "content_base64": {"type": "string"},
                  "to": {"type": "string"},
                  "overwrite": {"type": "boolean"},
                  "recursive": {"type": "boolean"},
                  "parents": {"type": "boolean"}
                }
              }
            }
          }
        },
        "responses": {"200": {"description": "done"}, "201": {"description": "created"}}
      },
      "patch": {
        "summary": "Move or rename (to, overwrite)",
        "requestBody": {
          "content": {
            "application/json": {
              "schema": {"type": "object", "properties": {"to": {"type": "string"}, "overwrite": {"type": "boolean"}}}
            }
          }
        },
        "responses": {"200": {"description": "moved"}}
      },
      "delete": {
        "summary": "Delete a file or an empty folder; recursive=true deletes a folder with its content",
        "parameters": [{"name": "recursive", "in": "query", "schema": {"type": "boolean", "default": false}}],
        "responses": {"200": {"description": "deleted"}, "409": {"description": "not_empty"}}
      }
    }
  }
}
)json";

// Called before any gate can answer, so failures carry these headers as well as successes.
void commonHeaders(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Cache-Control", "no-store");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
}

// HEAD comes through here too and announces the same Content-Length as GET, the size of the full
// document.
void serveDocument(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Content-Length", std::to_string(kDocument.size()));
  w.writeHeader(200);
  (void)w.writeString(kDocument);
}

}  // namespace

std::string_view openAPIDocument() { return kDocument; }

// Members are initialized in the order of their declaration, and o_ comes first. The others have
// to read from o_, since o has been moved from by then.
REST::REST(RESTOptions o)
    : o_(std::move(o)),
      path_({.source = std::string(activity::source::REST),
             .events = o_.events,
             .bandwidth = o_.bandwidth,
             .mounted = o_.mounted}),
      budget_(o_.jsonBudget, o_.jsonBudgetWait) {}

// The order of the gates matters: each one relies on what the earlier ones settled, and a request
// is refused by the first that objects. The rate, vault and share checks need the Session, so they
// can't come before Authenticate.
void REST::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  commonHeaders(w);
  const std::string& p = r.path;
  // Only GET and HEAD get the description without a token. A POST to the same path goes on to the
  // token check and, with a good token, ends as an unknown route.
  if (p == "/v1/openapi.json" && (r.method == "GET" || r.method == "HEAD")) return serveDocument(w);
  if (!p.starts_with("/v1/")) return writeFail(w, Fail::UnknownRoute);

  // Who is asking.
  const std::string remote =
      http::remoteOf(r, o_.trustedProxies ? o_.trustedProxies() : std::vector<netutil::Network>{});
  // This comes before the look at the header because the refusal below already logs through the
  // store.
  if (!o_.store) return writeFail(w, Fail::Internal);
  const std::string auth = r.header("Authorization");
  // The match is exact, with a capital B and one space, so "bearer x" counts as a missing token.
  // This refusal never reaches Authenticate and has to write its own log line.
  if (!auth.starts_with("Bearer ")) {
    o_.store->LogFailedLogin(remote, "rest");
    return writeFail(w, Fail::MissingBearer);
  }
  // "Bearer " is 7 characters long; further blanks on either side are trimmed. Authenticate logs
  // its own refusals, so logging here as well would give two lines for one request.
  auto sess = o_.store->Authenticate(text::trimSpace(std::string_view(auth).substr(7)), remote);
  if (!sess) {
    // Only this error means that the token was refused. Others, such as a failed look-up or an
    // account without a system user, are the server's trouble and answer 500.
    if (sess.error().is(ErrUnauthorized)) return writeFail(w, Fail::InvalidToken);
    // A stalled or lost database fails every request alike: one line says so.
    text::LogThrottled("rest token lookup", "rest: " + sess.error().message());
    return writeFail(w, Fail::Internal);
  }
  // The window belongs to the access name, not to the client's address. Counting happens before
  // routing, so unknown routes, locked vaults and busy accounts use up requests too.
  if (!o_.store->allow(sess->Login, o_.now ? o_.now() : std::chrono::steady_clock::now()))
    return writeFail(w, Fail::RateLimited);
  if (!path_.checkUnlocked(*sess)) return writeFail(w, Fail::VaultLocked);
  if (!path_.takeShare(*sess)) return writeFail(w, Fail::AccountBusy);

  if (p == "/v1/me" && r.method == "GET") {
    // The two sizes fit together: 33554432 bytes grow by a third in base64, to about 44.7 million
    // characters, which leaves room for the rest of the JSON within 50331648.
    json::Fields limits{{"max_base64_file_bytes", static_cast<int64_t>(MaxBase64Bytes)},
                        {"max_json_body_bytes", static_cast<int64_t>(MaxJSONBody)},
                        {"requests_per_minute", RequestsPerMinute}};
    return http::writeJSON(w, 200,
                           json::Fields{{"success", true},
                                        {"access", sess->Login},
                                        {"account", sess->Username},
                                        {"read_only", sess->ReadOnly},
                                        {"limits", std::move(limits)}});
  }
  // The slash in the second test keeps out neighbours such as "/v1/filesx".
  if (p == "/v1/files" || p.starts_with("/v1/files/")) {
    // "/v1/files" is 9 characters long, so "/v1/files/a" leaves "/a" and the bare route leaves an
    // empty text, which restPath turns into ".".
    auto rel = restPath(std::string_view(p).substr(9));
    if (!rel) return writeFail(w, Fail::PathNotAllowed);
    return serveFiles(w, r, *sess, *rel, remote);
  }
  writeFail(w, Fail::UnknownRoute);
}

// Expects a session that passed every gate and a path already cleaned by restPath. The callbacks
// below hold references to locals of this call, so they must not outlive it.
void REST::serveFiles(http::ResponseWriter& w, http::Request& r, const Session& sess, const std::string& path,
                      const std::string& remote) {
  const std::string ip = http::hostOf(remote);
  path_.logLogin(sess, ip);

  // Pacing and counting in both directions.
  Meter meter;
  // Down paces the response and up the request body. Both are wrapped before the work starts,
  // because bytes moved earlier would be neither paced nor counted.
  const Limits limits = path_.limits(sess);
  http::MeteredResponse mw(w, limitersOf(limits.down), &meter.out);
  http::meterBody(r, limitersOf(limits.up), &meter.in);

  // The file work, as the account, inside the access's folder.
  Call call;
  // Writes through mw rather than w, so that the answer is metered. The result goes into call,
  // which the closing callback reads; until the work has returned, call has no action.
  auto work = [&](const fsaccess::Space& space) {
    FileRequest fr{.w = mw, .r = r, .space = space, .path = path, .sess = sess, .budget = budget_, .hashes = &hashes_};
    call = dispatch(fr);
  };
  auto finished = [&](int status) -> std::optional<activity::Event> {
    // No event is recorded for a status of 0, for a failure, or for work that named no action.
    if (status == 0 || status >= 400 || call.action.empty()) return std::nullopt;
    activity::Event e = path_.event(sess, ip, call.action);
    int64_t bytes = call.bytes;
    // An upload that reports no size of its own is booked with the bytes read from the request
    // body.
    if (call.action == activity::action::Upload && bytes == 0) bytes = static_cast<int64_t>(meter.in.load());
    // A download is booked with the bytes that went out, whatever size the work reported, so a
    // range or a broken transfer doesn't count as the whole file.
    if (call.action == activity::action::Download) bytes = static_cast<int64_t>(meter.out.load());
    e.Path = "/" + call.path;
    e.Detail = call.detail;
    e.Bytes = bytes;
    return e;
  };
  // The two failure callbacks write to the response they are given. The client learns only that
  // the folder is unavailable; the error itself is not passed on.
  path_.serveInSpace(
      sess, mw, work,
      {.unavailable = [](http::ResponseWriter& out, const Error&) { writeFail(out, Fail::FolderUnavailable); },
       .internal = [](http::ResponseWriter& out) { writeFail(out, Fail::Internal); },
       .finished = finished});
}

}  // namespace pelmora::gateway::rest
