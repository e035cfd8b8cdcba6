/*
 * Feeds ReadForm requests built in memory, whose body function hands out small pieces so that
 * fields and escapes are split across reads. The tests cover decoding, the content type, the cap
 * and the two other ways a read fails.
 */
#include "internal/gateway/http/form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pelmora::gateway::http {
namespace {

// A body handed out a few bytes at a time, as a slow client sends it.
Request formRequest(std::string body, std::string type = "application/x-www-form-urlencoded",
                    bool announce = true) {
  Request r;
  r.method = "POST";
  if (!type.empty()) r.headers.set("Content-Type", type);
  // The size is taken here because the next statement moves the text out of body.
  r.contentLength = announce ? static_cast<int64_t>(body.size()) : -1;
  // The lambda outlives this call, so it shares ownership of the text and of the offset it
  // advances.
  auto data = std::make_shared<std::string>(std::move(body));
  auto at = std::make_shared<size_t>(0);
  r.body = [data, at](std::span<char> buf) -> IoResult {
    // At most 7 bytes a call; once the text is used up this gives 0, which ReadForm takes as the
    // end of the body.
    size_t n = std::min<size_t>({buf.size(), data->size() - *at, 7});
    std::copy_n(data->data() + *at, n, buf.data());
    *at += n;
    return {n, {}};
  };
  return r;
}

TEST(Form, FieldsAreDecodedInOrder) {
  // Pairs are split before decoding, so "%26" stays inside its value as "&"; likewise "%2B" gives
  // a plus while a bare "+" gives a space.
  Request r = formRequest("password=a%20b+c&f=x&f=y%2Bz&f=a%26b%23c%25d%2Be+f");
  auto form = ReadForm(r);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->get("password").value_or("?"), "a b c");
  std::vector<std::string> fs;
  for (const auto& p : form->pairs())
    if (p.name == "f") fs.push_back(p.value);
  EXPECT_EQ(fs, (std::vector<std::string>{"x", "y+z", "a&b#c%d+e f"}));
}

TEST(Form, TypeParametersAndCaseAreAccepted) {
  Request r = formRequest("a=1", "Application/X-WWW-Form-Urlencoded; charset=UTF-8");
  auto form = ReadForm(r);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->get("a").value_or(""), "1");
}

TEST(Form, AnotherBodyTypeGivesNoFields) {
  for (std::string type : {"", "multipart/form-data; boundary=x", "text/plain"}) {
    SCOPED_TRACE(type);
    // The text would parse as a password field, so the empty form shows that the type alone
    // decides.
    Request r = formRequest("password=secret", type);
    auto form = ReadForm(r);
    ASSERT_TRUE(form);
    EXPECT_FALSE(form->has("password"));
  }
}

// Form bodies were once read without a bound: a password post could make
// the gateway hold any amount of memory.
TEST(Form, TheBodyIsCappedWithOrWithoutALength) {
  // The two bytes of "a=" count towards the cap, so this body is exactly MaxFormBytes long.
  std::string atCap = "a=" + std::string(MaxFormBytes - 2, 'x');
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce);
    Request ok = formRequest(atCap, "application/x-www-form-urlencoded", announce);
    EXPECT_TRUE(ReadForm(ok));
    // One byte over: the announced length is refused before any read, the unannounced one by the
    // running count.
    Request over = formRequest(atCap + "x", "application/x-www-form-urlencoded", announce);
    auto form = ReadForm(over);
    ASSERT_FALSE(form);
    EXPECT_TRUE(form.error().is(ErrFormTooLarge));
  }
}

TEST(Form, ABrokenEscapeOrAReadFailureIsAnError) {
  Request bad = formRequest("a=%zz");
  auto form = ReadForm(bad);
  ASSERT_FALSE(form);
  EXPECT_TRUE(form.error().is(ErrFormMalformed));

  Request broken = formRequest("a=1");
  // The announced length of 3 passes the cap check, so the failure comes from the first read.
  broken.body = [](std::span<char>) -> IoResult { return {0, std::make_error_code(std::errc::connection_reset)}; };
  EXPECT_FALSE(ReadForm(broken));
}

}  // namespace
}  // namespace pelmora::gateway::http
