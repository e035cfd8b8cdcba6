// The small readers of the REST API, as tables.
#include "internal/gateway/rest/parse.h"

#include <gtest/gtest.h>

#include "internal/fsaccess/errors.h"
#include "internal/gateway/rest/errors.h"

namespace pelmora::gateway::rest {
namespace {

// Names are checked after cleaning, and the result is relative to the access folder: no leading
// slash, and "." for the folder itself. A ".." at the top has nowhere to go, so "/../x" ends as
// "x". Only a segment that begins with ".pelmora-" is reserved, which is why ".pelmorax" and
// "x.pelmora-" pass.
TEST(RestPath, CleansBeneathTheAccessFolderAndRefusesReservedNames) {
  struct Case {
    std::string raw;
    // No value means the path is refused, which is different from ".", the folder itself.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {"/", "."},
      {"//", "."},
      {"/a//b/../c/", "a/c"},
      {"/../x", "x"},
      {"/../../..", "."},
      {"/a/./b", "a/b"},
      {"/a b/ü.txt", "a b/ü.txt"},
      {"/a/.pelmora-trash/x", std::nullopt},
      {"/.pelmora-tmp-0123456789abcdef", std::nullopt},
      {"/a/b/c/d/.pelmora-uploads", std::nullopt},
      // A reserved name reached by cleaning is refused too.
      {"/x/../.pelmora-trash", std::nullopt},
      {"/a/.pelmorax", "a/.pelmorax"},
      {"/a/x.pelmora-", "a/x.pelmora-"},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a\\b", std::nullopt},
      {"\\", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(restPath(c.raw), c.want) << "raw " << c.raw;
}

// A value that is absent, empty or not a known spelling gives the default. "yes" runs with both
// defaults to show that neither answer is read into it. Of a repeated key the first value counts:
// "x=false&x=true" is false although the default is true.
TEST(QueryBool, ReadsGoStyleBooleansAndFallsBack) {
  struct Case {
    std::string query;
    bool def;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", true, true},          {"", false, false},          {"x=", true, true},        {"x", false, false},
      {"x=1", false, true},      {"x=t", false, true},        {"x=T", false, true},      {"x=TRUE", false, true},
      {"x=true", false, true},   {"x=True", false, true},     {"x=0", true, false},      {"x=f", true, false},
      {"x=F", true, false},      {"x=FALSE", true, false},    {"x=false", true, false},  {"x=False", true, false},
      {"x=yes", false, false},   {"x=yes", true, true},       {"x=tRUE", false, false},  {"x=2", true, true},
      {"x=false&x=true", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(queryBool(http::Query::Parse(c.query), "x", c.def), c.want) << c.query << " default " << c.def;
}

// The override is trimmed and compared without regard to case, so " Patch " becomes PATCH. Any
// other name, such as GET or OPTIONS, leaves the POST as it is.
TEST(MethodOverride, OnlyAPostBecomesPutPatchOrDelete) {
  struct Case {
    std::string method, header, query, want;
  };
  const std::vector<Case> cases = {
      {"POST", "delete", "", "DELETE"},
      {"POST", " Patch ", "", "PATCH"},
      {"POST", "PUT", "", "PUT"},
      {"POST", "GET", "", "POST"},
      {"POST", "OPTIONS", "", "POST"},
      {"POST", "", "_method=delete", "DELETE"},
      {"POST", "", "_method=put&_method=delete", "PUT"},
      // The header wins over the query.
      {"POST", "patch", "_method=delete", "PATCH"},
      {"POST", "", "_method=head", "POST"},
      {"GET", "DELETE", "_method=delete", "GET"},
      {"PUT", "DELETE", "", "PUT"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(methodOverride(c.method, c.header, http::Query::Parse(c.query)), c.want)
        << c.method << " / " << c.header << " / " << c.query;
}

TEST(RestEtag, IsTheModificationTimeAndSizeInHex) {
  fsaccess::FileInfo fi;
  fi.size = 1024;
  fi.mtime.tv_sec = 1704067200;  // 2024-01-01T00:00:00Z
  // 1704067200 seconds are 1704067200000000000 nanoseconds, in hex 17a6101701650000, and 1024 is
  // hex 400. The quotes are part of the tag.
  EXPECT_EQ(restEtag(fi), "\"17a6101701650000-400\"");
  fi.size = 0;
  // One nanosecond moves the last hex digit of the time, so two writes within one second still get
  // different tags when their times differ.
  fi.mtime.tv_nsec = 1;
  EXPECT_EQ(restEtag(fi), "\"17a6101701650001-0\"");
}

// The whole text has to fit one form: the standard or the URL alphabet, each with or without
// padding. "YQ==" and "YQ" both give "a", while "YQ=" has half its padding and fits none.
TEST(DecodeBase64, TriesTheFourFormsInOrderAndDropsLineBreaks) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // In groups of six bits these bytes are 62, 63, 63, 62, the two values for which the alphabets
  // use different characters.
  const std::string bin("\xfb\xff\xfe", 3);  // "+//+" in the standard alphabet, "-__-" in the URL one
  const std::vector<Case> cases = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGVs\r\nbG8g d29y\nbGQ=", "hello world"},
      {"+//+", bin},
      {"-__-", bin},
      {"-__-+/", std::nullopt},  // two alphabets mixed
      {"_-8", std::string("\xff\xef", 2)},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"Y", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"a GVsbG8=", "hello"},
      {"aGVsbG8=\t", std::nullopt},  // only LF, CR and space are dropped
      {"aGVs*G8=", std::nullopt},
  };
  for (const Case& c : cases) {
    // decodeBase64 writes the result over its argument, and the table is const, so each row is
    // decoded in a copy.
    std::string t = c.text;
    bool ok = decodeBase64(t);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    // Reading an empty optional is undefined, so the texts are compared only when both sides have
    // one; a disagreement was already reported above.
    if (ok && c.want) {
      EXPECT_EQ(t, *c.want) << c.text;
    }
  }
}

// A full disk and a spent quota share one answer. What has no row of its own, such as EIO or an
// error without an errno, ends as 500.
TEST(RestFsError, MapsEachErrnoOntoTheTable) {
  struct Case {
    Error err;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {Error(fsaccess::ErrReadOnly), 403, "read_only"},
      {fsaccess::sysError("open", "a", ENOENT), 404, "not_found"},
      {fsaccess::sysError("remove", "a", ENOTEMPTY), 409, "not_empty"},
      {fsaccess::sysError("mkdir", "a", EEXIST), 409, "exists"},
      {fsaccess::sysError("open", "a", ENOTDIR), 409, "wrong_type"},
      {fsaccess::sysError("open", "a", EISDIR), 409, "wrong_type"},
      {fsaccess::sysError("write", "a", ENOSPC), 507, "no_space"},
      {fsaccess::sysError("write", "a", EDQUOT), 507, "no_space"},
      {fsaccess::sysError("open", "a", EACCES), 403, "forbidden"},
      {fsaccess::sysError("open", "a", EPERM), 403, "forbidden"},
      {fsaccess::sysError("open", "a", ENAMETOOLONG), 400, "name_too_long"},
      {fsaccess::sysError("open", "a", EIO), 500, "internal_error"},
      {Error("something else"), 500, "internal_error"},
  };
  for (const Case& c : cases) {
    // The mapping has two steps, from the error to a failure and from there to its status and
    // code, and the test checks them together.
    FailText t = textOf(restFsError(c.err));
    EXPECT_EQ(t.status, c.status) << c.err.message();
    EXPECT_EQ(t.code, c.code) << c.err.message();
  }
}

}  // namespace
}  // namespace pelmora::gateway::rest
