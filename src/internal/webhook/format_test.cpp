/*
 * Checks the formatting functions against exact expected texts, with no network or database
 * involved. Most cases share one quota payload, read through decodePayload so that its numbers
 * have the type they have in a real delivery. The same parameters then go to the query, the POST
 * body and the e-mail, which shows where the three forms differ.
 */
#include "internal/webhook/format.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::webhook {
namespace {

// The names are deliberately not in sorted order here, so the expected texts below also prove the
// sorting. "bob & co" holds a space and an "&", which need escaping in a query.
json::Fields quotaParams() {
  auto p = decodePayload(
      R"({"event":"quota_exceeded","params":{"name":"bob & co","scope":"account","used_mb":1048576,"limit_mb":10240,"key":"quota-exceeded:bob"}})");
  EXPECT_TRUE(p);
  return p->params;
}

TEST(ParamText, GoValueForms) {
  struct Case {
    json::Value v;
    const char* want;
  };
  // 999999 and 1000000 stand on the two sides of the change to exponent form.
  const Case cases[] = {
      {json::Float{10240}, "10240"},     {json::Float{999999}, "999999"},
      {json::Float{1000000}, "1e+06"},   {json::Float{1048576}, "1.048576e+06"},
      {json::Float{0.5}, "0.5"},         {true, "true"},
      {false, "false"},                  {"text as is", "text as is"},
      {nullptr, "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(paramText(c.v), c.want);
}

TEST(DecodePayload, Failures) {
  // The first two inputs fail in the parser and arrive through the exception; the other three
  // parse and fail one type check each: the top level, "event", "params".
  for (const char* bad : {"", "{", "[1]", R"({"event":5})", R"({"event":"x","params":[1]})"}) {
    auto p = decodePayload(bad);
    // An assertion that stops the test, since the next line reads the error, which only a failed
    // result has.
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().message().starts_with("decoding the payload: ")) << p.error().message();
  }
}

TEST(FormEscape, Bytes) {
  EXPECT_EQ(formEscape("aZ09-_.~"), "aZ09-_.~");
  // "é" is two bytes in UTF-8 and so gives two escapes. A literal "+" must become %2B, or it would
  // be read back as a space.
  EXPECT_EQ(formEscape("a b+c&d=e/é"), "a+b%2Bc%26d%3De%2F%C3%A9");
  EXPECT_EQ(formEscape("1.048576e+06"), "1.048576e%2B06");
}

TEST(GetQuery, MergesSortsAndReplacesEvent) {
  // The query is kept in two pieces because "source" sorts between "scope" and "used_mb".
  const std::string ps = "key=quota-exceeded%3Abob&limit_mb=10240&name=bob+%26+co&scope=account";
  const std::string used = "used_mb=1.048576e%2B06";
  struct Case {
    const char* what;
    const char* raw;
    std::string want;
  };
  // In the last case "%zz" has no hex digits, "a;b" holds a semicolon and "&&" leaves empty pairs;
  // "ok" survives and sorts between "name" and "scope", so the text is written out in full.
  const Case cases[] = {
      {"no query", "", "event=quota_exceeded&" + ps + "&" + used},
      {"source kept, event replaced", "source=panel&event=x",
       "event=quota_exceeded&" + ps + "&source=panel&" + used},
      {"a parameter of the same name is replaced", "name=old&zz=1",
       "event=quota_exceeded&" + ps + "&" + used + "&zz=1"},
      {"repeated names keep their values", "a=1&a=2", "a=1&a=2&event=quota_exceeded&" + ps + "&" + used},
      {"escapes read back", "b=x+y%21", "b=x+y%21&event=quota_exceeded&" + ps + "&" + used},
      {"bad pairs dropped", "ok=1&bad=%zz&semi=a;b&&", "event=quota_exceeded&key=quota-exceeded%3Abob&limit_mb=10240&name=bob+%26+co&ok=1&scope=account&" + used},
  };
  for (const auto& c : cases) EXPECT_EQ(getQuery(c.raw, "quota_exceeded", quotaParams()), c.want) << c.what;
}

TEST(PostBody, SortedWithGoNumbers) {
  EXPECT_EQ(postBody("quota_exceeded", quotaParams()),
            R"({"event":"quota_exceeded","params":{"key":"quota-exceeded:bob","limit_mb":10240,)"
            R"("name":"bob \u0026 co","scope":"account","used_mb":1048576}})");
}

TEST(CanonicalHeader, Forms) {
  EXPECT_EQ(canonicalHeader("x-api-KEY"), "X-Api-Key");
  EXPECT_EQ(canonicalHeader("authorization"), "Authorization");
  EXPECT_EQ(canonicalHeader("x--a9b"), "X--A9b");
}

TEST(ComposeMessage, HeaderBlockAndSortedLines) {
  EXPECT_EQ(composeMessage("ops@example.org", "panel@example.org", "quota_exceeded", quotaParams()),
            "To: ops@example.org\r\nFrom: panel@example.org\r\nSubject: [pelmora] quota_exceeded\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "Event: quota_exceeded\n\n"
            "key: quota-exceeded:bob\nlimit_mb: 10240\nname: bob & co\nscope: account\n"
            "used_mb: 1.048576e+06\n");
}

// Stored values must not add a header line or end the data early.
TEST(ComposeMessage, StoredControlCharactersStayOnTheirLine) {
  // Covers CR LF, a bare CR, and a line end inside a name. Each byte becomes one space, so CR LF
  // leaves two and the bare CR one.
  json::Fields p{{"error", "line one\r\nBcc: x@evil.org\rthird"}, {"na\nme", "v"}};
  const std::string msg = composeMessage("a@b.org", "c@d.org", "backup_failed\r\nBcc: y@evil.org", p);
  EXPECT_EQ(msg,
            "To: a@b.org\r\nFrom: c@d.org\r\nSubject: [pelmora] backup_failed  Bcc: y@evil.org\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "Event: backup_failed  Bcc: y@evil.org\n\n"
            "error: line one  Bcc: x@evil.org third\nna me: v\n");
}

TEST(SmtpData, LineEndsAndDotStuffing) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The fourth case keeps its empty line and gains the line end its last line lacks.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\rb\r", "a\r\nb\r\n.\r\n"},
      {"a\n\nb", "a\r\n\r\nb\r\n.\r\n"},
      {".starts\n..two\nmid.dle\n", "..starts\r\n...two\r\nmid.dle\r\n.\r\n"},
      {"x\n.\ny\n", "x\r\n..\r\ny\r\n.\r\n"},   // a lone "." can't end the data
      {"x\r.\ry", "x\r\n..\r\ny\r\n.\r\n"},      // nor one after a bare CR
      {"", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtpData(c.in), c.out) << c.in;
}

// A relay's reply in Latin-1 was refused by the strict database (1366) and
// stalled the queue behind its row.
TEST(StoredError, CleansThenCutsWithinCharacters) {
  // The literal is split because "\xe9e" would be read as one longer hex escape.
  EXPECT_EQ(storedError("550 Adresse refus\xe9" "e"), "550 Adresse refus\xef\xbf\xbd" "e");
  EXPECT_EQ(storedError("a\tb\nc\x7f"), "a b c ");
  // The two bytes of "é" would be bytes 500 and 501, so the whole character goes and 499 bytes
  // remain.
  const std::string longText = std::string(499, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(storedError(longText), std::string(499, 'x'));
  EXPECT_EQ(storedError(std::string(600, 'y')).size(), 500u);
  // The replacement character is 3 bytes: it counts toward the cut.
  EXPECT_EQ(storedError(std::string(498, 'z') + "\xff"), std::string(498, 'z'));
}

}  // namespace
}  // namespace pelmora::webhook
