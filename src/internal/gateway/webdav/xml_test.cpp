/*
 * Checks the text of element names in answers, and that the handler refuses a body flooded with
 * elements without using much memory. The second test drives the handler directly over a scratch
 * folder, with no login or service around it.
 */
#include "internal/gateway/webdav/xml.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/fsaccess/space.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/webdav/handler.h"
#include "support/peak_memory.h"
#include "support/scratch.h"

namespace pelmora::gateway::webdav {
namespace {

// A name without a namespace still gets xmlns="", which cancels any default inherited from an
// outer element. The ampersand is escaped in the opening tag, and the closing tag has no namespace
// to repeat.
TEST(DavXML, NamesInAnswers) {
  EXPECT_EQ(emptyElement({"DAV:", "getetag"}), "<D:getetag/>");
  EXPECT_EQ(emptyElement({"urn:x", "p"}), "<p xmlns=\"urn:x\"/>");
  EXPECT_EQ(emptyElement({"", "p"}), "<p xmlns=\"\"/>");
  EXPECT_EQ(openTag({"urn:a&b", "p"}) + closeTag({"urn:a&b", "p"}), "<p xmlns=\"urn:a&amp;b\"></p>");
}

// A PROPFIND of 1 MiB of empty elements took about 76 MB: the reader kept a
// node per element before the handler saw the body. Now the body is refused
// (400) from its bytes, and a LOCK the same way.
TEST(DavXML, AnElementFloodIsRefusedBeforeItIsKept) {
  const support::Scratch scratch("pelmora-davxml");
  const std::filesystem::path& dir = scratch.root();
  auto space = fsaccess::Open(dir.string(), false, -1, -1);
  ASSERT_TRUE(space) << space.error().message();
  LockTable locks;
  auto run = [&](const std::string& method, const std::string& body) {
    http::Request r;
    r.method = method;
    r.path = r.rawPath = r.target = "/";
    r.headers.set("Host", "dav.example:2078");
    r.headers.set("Depth", "0");
    r.contentLength = static_cast<int64_t>(body.size());
    auto pos = std::make_shared<size_t>(0);
    // The body is borrowed by reference, which holds because serve returns before run does.
    r.body = [pos, &body](std::span<char> buf) -> http::IoResult {
      size_t n = std::min(buf.size(), body.size() - *pos);
      std::copy_n(body.data() + *pos, n, buf.data());
      *pos += n;
      return {n, {}};
    };
    http::ResponseRecorder w;
    Handler(*space, locks).serve(w, r);
    return w.code;
  };
  for (const std::string method : {"PROPFIND", "LOCK"}) {
    std::string body = "<D:" + std::string(method == "LOCK" ? "lockinfo" : "propfind") + " xmlns:D=\"DAV:\"><D:prop>";
    // Filling stops within 64 bytes of the limit and the closing tags take 22, so the body stays
    // under MaxXMLBody and is refused for its elements, not its size.
    body.reserve(MaxXMLBody);
    while (body.size() + 64 < MaxXMLBody) body += "<a/>";
    body += "</D:prop></D:" + std::string(method == "LOCK" ? "lockinfo" : "propfind") + ">";
    int status = 0;
    auto grew = support::peakGrowth([&] { status = run(method, body); });
    EXPECT_EQ(status, 400) << method;
    ASSERT_TRUE(grew) << "the peak resident memory could not be reset or read";
    // For a body of 1 MiB the bound is 16 MiB, well below what keeping a node for each element
    // took.
    EXPECT_LT(*grew, 16 * body.size()) << method << ": bytes at the peak, for a body of " << body.size();
  }
  // The shape a client really sends still reads.
  EXPECT_EQ(run("PROPFIND", "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><D:displayname/></D:prop></D:propfind>"),
            207);
}

}  // namespace
}  // namespace pelmora::gateway::webdav
