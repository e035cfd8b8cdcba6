#include "internal/gateway/webdav/service.h"

#include <gtest/gtest.h>

#include "core/secret/base64.h"
#include "internal/gateway/http/response_recorder.h"

namespace pelmora::gateway::webdav {
namespace {

TEST(DavService, RefusesWithTheBasicChallenge) {
  WebDAV dav;  // never reaches the store
  for (const std::string& auth :
       {std::string(), std::string("Bearer abc"), std::string("Basic !!!"),
        "Basic " + secret::EncodeStdBase64("no-colon-here")}) {
    http::Request r;
    r.method = "PROPFIND";
    r.path = r.rawPath = "/";
    r.remoteAddr = "192.0.2.7:5000";
    if (!auth.empty()) r.headers.set("Authorization", auth);
    http::ResponseRecorder w;
    dav.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 401) << auth;
    EXPECT_EQ(w.sent.get("WWW-Authenticate"), "Basic realm=\"pelmora\", charset=\"UTF-8\"");
    EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "authentication required");
  }
}

TEST(DavService, AStoreThatCannotAnswerIsAnInternalError) {
  auto store = std::make_shared<Store>();
  auto h = db::OpenWith(db::Settings{.host = "127.0.0.1", .port = 1, .user = "x", .pass = "y", .name = "z"});
  ASSERT_TRUE(h);
  store->DB = *h;
  store->Protocol = "webdav";
  WebDAV dav;
  dav.Store = store;
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = "/";
  r.remoteAddr = "192.0.2.7:5000";
  r.headers.set("Authorization", "Basic " + secret::EncodeStdBase64("acct-dav:secret"));
  http::ResponseRecorder w;
  dav.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "internal error");
  EXPECT_TRUE(w.sent.get("WWW-Authenticate").empty());
}

TEST(DavService, CredentialsOfBasic) {
  auto c = basicCredentials("Basic " + secret::EncodeStdBase64("a-b:pa:ss word"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "a-b");
  EXPECT_EQ(c->password, "pa:ss word");
  EXPECT_TRUE(basicCredentials("basic " + secret::EncodeStdBase64("x:")));
  EXPECT_FALSE(basicCredentials("Basic"));
}

TEST(DavService, LockTablesAreOnePerLogin) {
  WebDAV dav;
  auto a = dav.locksFor("acct-one");
  EXPECT_EQ(a, dav.locksFor("acct-one"));
  EXPECT_NE(a, dav.locksFor("acct-two"));
}

struct EventCase {
  Finished f;
  std::string action{};  // "" for no event
  int64_t bytes = 0;
  std::string detail{};
};

class DavEvents : public testing::TestWithParam<EventCase> {};

TEST_P(DavEvents, WhatARequestRecords) {
  const EventCase& c = GetParam();
  Session s{.Login = "acct-dav",
            .Username = "acct",
            .UID = 1000,
            .GID = 1000,
            .Storage = "/home/acct/storage",
            .Folder = "",
            .Dir = "/home/acct/storage"};
  auto e = eventFor(c.f, s, "198.51.100.4");
  if (c.action.empty()) {
    EXPECT_FALSE(e) << c.f.method << " " << c.f.status;
    return;
  }
  ASSERT_TRUE(e) << c.f.method;
  EXPECT_EQ(e->Source, "webdav");
  EXPECT_EQ(e->Action, c.action);
  EXPECT_EQ(e->Account, "acct");
  EXPECT_EQ(e->Login, "acct-dav");
  EXPECT_EQ(e->IP, "198.51.100.4");
  EXPECT_EQ(e->Path, c.f.path);
  EXPECT_EQ(e->Bytes, c.bytes);
  EXPECT_EQ(e->Detail, c.detail);
  EXPECT_FALSE(e->Failed);
}

Finished req(std::string method, int status, std::string range = "", std::string path = "/a b.txt") {
  return Finished{.method = std::move(method),
                  .path = std::move(path),
                  .range = std::move(range),
                  .destination = "https://h:2078/dest",
                  .status = status,
                  .bytesIn = 11,
                  .bytesOut = 22};
}

INSTANTIATE_TEST_SUITE_P(
    Table, DavEvents,
    testing::Values(EventCase{req("GET", 200), "download", 22}, EventCase{req("GET", 206, "bytes=0-999"), "download", 22},
                    EventCase{req("GET", 206, "bytes=1000-")}, EventCase{req("GET", 200, "", "/dir/")},
                    EventCase{req("GET", 404)}, EventCase{req("GET", 0)}, EventCase{req("PUT", 201), "upload", 11},
                    EventCase{req("PUT", 204), "upload", 11}, EventCase{req("PUT", 403)},
                    EventCase{req("COPY", 201), "copy", 0, "https://h:2078/dest"},
                    EventCase{req("MOVE", 204), "rename", 0, "https://h:2078/dest"},
                    EventCase{req("MKCOL", 201), "mkdir"}, EventCase{req("DELETE", 204), "delete"},
                    EventCase{req("DELETE", 423)}, EventCase{req("HEAD", 200)}, EventCase{req("PROPFIND", 207)},
                    EventCase{req("LOCK", 200)}, EventCase{req("POST", 200)}, EventCase{req("OPTIONS", 200)}));

}  // namespace
}  // namespace pelmora::gateway::webdav
