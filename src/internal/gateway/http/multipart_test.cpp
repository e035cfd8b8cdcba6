#include "internal/gateway/http/multipart.h"

#include <gtest/gtest.h>

#include <memory>

namespace pelmora::gateway::http {
namespace {

// A body handed over in pieces of at most `step` bytes, as a slow or
// segmenting client sends it.
BodyReader pieces(std::string data, size_t step) {
  auto d = std::make_shared<std::string>(std::move(data));
  auto at = std::make_shared<size_t>(0);
  return [d, at, step](std::span<char> buf) -> IoResult {
    size_t n = std::min({buf.size(), step, d->size() - *at});
    std::copy_n(d->data() + *at, n, buf.data());
    *at += n;
    return {n, {}};
  };
}

struct Got {
  std::string name;
  std::optional<std::string> file;
  std::string body;
};

// How a test pulls a body: copied into a buffer of its own, or taken as
// spans of the reader's buffer.
enum class Pull { Copy, Span };

// One pull of at most n bytes, as read gives it.
IoResult pull(MultipartReader& m, Pull how, size_t n, std::string& into) {
  if (how == Pull::Copy) {
    std::vector<char> buf(n);
    IoResult r = m.read(buf);
    into.append(buf.data(), r.n);
    return r;
  }
  MultipartReader::Span r = m.readSpan(n);
  EXPECT_LE(r.data.size(), n);
  into.append(r.data.data(), r.data.size());
  return {r.data.size(), r.ec};
}

// Every part with its whole body; the failure that ended the list, if any.
std::pair<std::vector<Got>, std::string> readAll(MultipartReader& m, size_t readSize = 4096, Pull how = Pull::Copy) {
  std::vector<Got> out;
  while (true) {
    auto p = m.next();
    if (!p) return {out, p.error().message()};
    if (!*p) return {out, ""};
    Got g{(*p)->name, (*p)->fileName, ""};
    while (true) {
      IoResult r = pull(m, how, readSize, g.body);
      if (r.ec) {
        out.push_back(g);
        return {out, "read: " + (m.failure() ? m.failure()->message() : r.ec.message())};
      }
      if (r.n == 0) break;
    }
    out.push_back(g);
  }
}

std::string filePart(const std::string& b, const std::string& disposition, const std::string& body) {
  return "--" + b + "\r\nContent-Disposition: form-data; " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + body + "\r\n";
}

TEST(FormData, PartsAndBodiesWhateverTheReadSizes) {
  const std::string b = "----pelmoraBoundary7MA4YWxkTrZu0gW";
  // Bodies that hold almost-delimiters: a CR LF and dashes without the
  // whole boundary, the boundary without its CR LF, a lone CR at the end.
  const std::string tricky = "line\r\n--" + b.substr(0, b.size() - 1) + "x\r\n" + "--" + b + "inside\r";
  std::string body = "preamble to ignore\r\n" + filePart(b, "name=\"files\"; filename=\"a.txt\"", "alpha") +
                     "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nplain field\r\n" +
                     filePart(b, "name=\"files\"; filename=\"b.bin\"", tricky) +
                     filePart(b, "name=\"files\"; filename=\"empty\"", "") + "--" + b + "--\r\nepilogue";
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{37}, size_t{4096}, body.size()}) {
    for (auto [readSize, how] : {std::pair{size_t{1}, Pull::Copy}, std::pair{size_t{5}, Pull::Copy},
                                 std::pair{size_t{65536}, Pull::Copy}, std::pair{size_t{1}, Pull::Span},
                                 std::pair{size_t{5}, Pull::Span}, std::pair{SIZE_MAX, Pull::Span}}) {
      SCOPED_TRACE("step " + std::to_string(step) + " read " + std::to_string(readSize) +
                   (how == Pull::Span ? " spans" : " copies"));
      MultipartReader m(pieces(body, step), b);
      auto [parts, err] = readAll(m, readSize, how);
      EXPECT_EQ(err, "");
      ASSERT_EQ(parts.size(), 4u);
      EXPECT_EQ(parts[0].file, "a.txt");
      EXPECT_EQ(parts[0].body, "alpha");
      EXPECT_EQ(parts[1].name, "note");
      EXPECT_FALSE(parts[1].file);
      EXPECT_EQ(parts[1].body, "plain field");
      EXPECT_EQ(parts[2].body, tricky);
      EXPECT_EQ(parts[3].file, "empty");
      EXPECT_EQ(parts[3].body, "");
    }
  }
}

TEST(FormData, DelimiterFoundWhereverItLies) {
  // The delimiter search takes many places a step from where a part's body
  // begins, and compares whole only those whose first and last bytes fit: a
  // delimiter at each offset from a step (one part per offset), alone or
  // right after a near miss (first and last bytes fitting, one byte between
  // them not) that must not end the body, nor hide the delimiter behind it.
  const std::string b = "----pelmoraBoundary7MA4YWxkTrZu0gW";
  const std::string delim = "\r\n--" + b;
  for (size_t flip : {size_t{0}, size_t{1}, size_t{3}, delim.size() / 2, delim.size() - 2}) {
    std::string near;
    if (flip > 0) {
      near = delim;
      near[flip] = 'x';
    }
    std::vector<std::string> contents;
    std::string body;
    for (size_t at = 0; at < 160; ++at) {
      contents.push_back(std::string(at, 'a') + near);
      body += filePart(b, "name=\"files\"; filename=\"x\"", contents.back());
    }
    body += "--" + b + "--\r\n";
    for (size_t step : {size_t{100}, body.size()}) {
      SCOPED_TRACE("near miss at " + std::to_string(flip) + ", step " + std::to_string(step));
      MultipartReader m(pieces(body, step), b);
      auto [parts, err] = readAll(m, SIZE_MAX, Pull::Span);
      EXPECT_EQ(err, "");
      ASSERT_EQ(parts.size(), contents.size());
      for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(parts[i].body, contents[i]) << "part " << i;
    }
  }
}

TEST(FormData, FileNamesAsSendersWriteThem) {
  struct Case {
    std::string disposition;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"name=\"files\"; filename=\"report.pdf\"", "report.pdf"},
      // Backslash escapes of quotes (curl's older form), browsers' percent
      // forms of quote and CR LF are kept as the bytes they are.
      {"name=\"files\"; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      {"name=\"files\"; filename=\"a%22b%0D%0Ac.txt\"", "a%22b%0D%0Ac.txt"},
      // A Windows path sent unescaped keeps its backslashes.
      {"name=\"files\"; filename=\"C:\\dir\\x.txt\"", "C:\\dir\\x.txt"},
      {"name=files; filename=plain.txt", "plain.txt"},
      {"name=\"files\"; FILENAME=\"upper.txt\"", "upper.txt"},
      {"name=\"files\"; filename*=UTF-8''%C3%A9t%C3%A9.txt; filename=\"ete.txt\"", "\xC3\xA9t\xC3\xA9.txt"},
      {"name=\"files\"; filename=\"x.txt\";", "x.txt"},
      // Not a file: no name, an empty one, a disposition that does not parse.
      {"name=\"files\"", std::nullopt},
      {"name=\"files\"; filename=\"\"", std::nullopt},
      {"name=\"files\"; filename=\"open.txt", std::nullopt},
      {"name=\"files\"; filename=\"a.txt\"; filename=\"b.txt\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    const std::string b = "xyz";
    MultipartReader m(pieces(filePart(b, c.disposition, "data") + "--" + b + "--", 1 << 20), b);
    auto [parts, err] = readAll(m);
    EXPECT_EQ(err, "");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].file, c.want);
    EXPECT_EQ(parts[0].body, "data");
  }
}

TEST(FormData, FoldedHeadLinesAndPadding) {
  const std::string b = "B";
  std::string body = "--B  \t\r\nContent-Disposition: form-data; name=\"files\";\r\n\tfilename=\"folded.txt\"\r\n\r\n"
                     "x\r\n--B--";
  MultipartReader m(pieces(body, 3), b);
  auto [parts, err] = readAll(m);
  EXPECT_EQ(err, "");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].file, "folded.txt");
  EXPECT_EQ(parts[0].body, "x");
}

TEST(FormData, BrokenBodies) {
  const std::string b = "bnd";
  const std::string good = filePart(b, "name=\"files\"; filename=\"ok.txt\"", "fine");
  struct Case {
    std::string name;
    std::string body;
    size_t wantParts;      // parts whose head was read
    std::string wantBody;  // the last part's bytes read
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      // The last file has no delimiter after it: never taken as whole.
      {"no final delimiter", good + "--bnd\r\nContent-Disposition: form-data; name=\"files\"; filename=\"cut\"\r\n\r\nhalf",
       2, "", "read: multipart body ended early"},
      // Whether it ends the part shows only in what follows it.
      {"delimiter at the very end", good + "--bnd", 1, "fine", "read: multipart body ended early"},
      {"head over the cap",
       good + "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + std::string(MaxPartHeadBytes, 'a') +
           "\"\r\n\r\nx\r\n--bnd--",
       1, "fine", "multipart part head too large"},
      {"head cut off", good + "--bnd\r\nContent-Disposition: form-da", 1, "fine", "multipart body ended early"},
      {"head line without a colon", good + "--bnd\r\nnonsense\r\n\r\nx\r\n--bnd--", 1, "fine",
       "malformed multipart body"},
      {"garbage after a delimiter's blanks", good + "--bnd \rjunk\r\n\r\nx\r\n--bnd--", 1, "fine",
       "malformed multipart body"},
      // A word that begins like the boundary belongs to the body.
      {"longer word than the boundary", good + "--bndjunk\r\n\r\nx\r\n--bnd--", 1,
       "fine\r\n--bndjunk\r\n\r\nx", ""},
      {"no delimiter at all", "just some text", 0, "", "multipart body ended early"},
      {"empty body", "", 0, "", "multipart body ended early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [step, how] : {std::pair{size_t{1}, Pull::Copy}, std::pair{size_t{1} << 20, Pull::Copy},
                             std::pair{size_t{1}, Pull::Span}, std::pair{size_t{1} << 20, Pull::Span}}) {
      MultipartReader m(pieces(c.body, step), b);
      auto [parts, err] = readAll(m, 4096, how);
      EXPECT_EQ(err, c.wantErr);
      ASSERT_EQ(parts.size(), c.wantParts);
      if (!parts.empty()) {
        EXPECT_EQ(parts.back().body, c.wantBody);
      }
      // A failed stream stays failed.
      if (!c.wantErr.empty()) {
        EXPECT_FALSE(m.next());
      }
    }
  }
}

TEST(FormData, HeadAtTheCapIsRead) {
  // The head with its closing blank line is exactly MaxPartHeadBytes.
  const std::string b = "bnd";
  const std::string start = "Content-Disposition: form-data; name=\"f\"; filename=\"";
  const std::string end = "\"\r\n\r\n";
  std::string name(MaxPartHeadBytes - start.size() - end.size(), 'n');
  std::string body = "--bnd\r\n" + start + name + end + "x\r\n--bnd--";
  MultipartReader m(pieces(body, 1000), b);
  auto [parts, err] = readAll(m);
  EXPECT_EQ(err, "");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].file, name);

  std::string over = "--bnd\r\n" + start + name + "n" + end + "x\r\n--bnd--";
  MultipartReader m2(pieces(over, 1000), b);
  EXPECT_EQ(readAll(m2).second, "multipart part head too large");
}

TEST(FormData, SkippingAnUnreadBodyReachesTheNextPart) {
  const std::string b = "s";
  std::string big(1 << 20, 'z');
  std::string body = filePart(b, "name=\"a\"; filename=\"big\"", big) + filePart(b, "name=\"a\"; filename=\"two\"", "2") +
                     "--s--";
  MultipartReader m(pieces(body, 10000), b);
  auto first = m.next();
  ASSERT_TRUE(first && *first);
  char buf[10];
  EXPECT_EQ(m.read(buf).n, 10u);  // read a little, leave the rest
  auto second = m.next();
  ASSERT_TRUE(second && *second) << (second ? "" : second.error().message());
  EXPECT_EQ((*second)->fileName, "two");
  EXPECT_EQ(m.read(buf).n, 1u);
  auto end = m.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(FormData, SourceErrorsPassThrough) {
  auto sent = std::make_shared<bool>(false);
  BodyReader failing = [sent](std::span<char> buf) -> IoResult {
    if (*sent) return {0, std::make_error_code(std::errc::connection_reset)};
    *sent = true;
    std::string_view head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\npartial";
    std::copy(head.begin(), head.end(), buf.data());
    return {head.size(), {}};
  };
  for (Pull how : {Pull::Copy, Pull::Span}) {
    *sent = false;
    MultipartReader m(failing, "b");
    auto p = m.next();
    ASSERT_TRUE(p && *p);
    IoResult r{};
    std::string got;
    do {
      r = pull(m, how, 64, got);
    } while (r.n > 0 && !r.ec);
    EXPECT_EQ(r.ec, std::make_error_code(std::errc::connection_reset));
    EXPECT_EQ(got, "par");  // what may not begin a delimiter
    EXPECT_FALSE(m.next());
  }
}

// Spans are what lets a writer hand a socket's read on whole: a body that
// comes in large reads must come out in pieces of about their size, not
// cut down to a fixed slice or to what is left after the last delimiter
// search.
TEST(FormData, SpansKeepTheSourcesReadSize) {
  const std::string b = "----pelmoraBoundary7MA4YWxkTrZu0gW";
  const size_t step = 100000;
  std::string data(1 << 20, 'z');
  for (size_t i = 0; i < data.size(); i += 997) data[i] = '\r';  // line ends that delimit nothing
  std::string body = filePart(b, "name=\"files\"; filename=\"big\"", data) + "--" + b + "--\r\n";
  MultipartReader m(pieces(body, step), b);
  auto p = m.next();
  ASSERT_TRUE(p && *p);
  std::vector<size_t> sizes;
  std::string got;
  while (true) {
    MultipartReader::Span r = m.readSpan(SIZE_MAX);
    ASSERT_FALSE(r.ec);
    if (r.data.empty()) break;
    sizes.push_back(r.data.size());
    got.append(r.data.data(), r.data.size());
  }
  EXPECT_EQ(got, data);
  // The first span shares its read with the head, the last with the
  // closing delimiter; every other one is a read of the source (less the
  // few bytes that might begin a delimiter, carried to the next).
  ASSERT_GT(sizes.size(), 3u);
  for (size_t i = 1; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], step - (b.size() + 4)) << "span " << i;
  EXPECT_LE(sizes.size(), data.size() / step + 2);
  auto end = m.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Full spans are what keeps an upload's writes on its piece boundaries:
// whatever sizes the source reads in, each span holds what was asked (at
// most MaxFullSpanBytes), fewer only where the part ends; a body cut off
// hands out what came, then fails.
TEST(FormData, FullSpansHoldWhatWasAsked) {
  const std::string b = "----pelmoraBoundary7MA4YWxkTrZu0gW";
  std::string data(3 * MaxFullSpanBytes + 12345, 'z');
  for (size_t i = 0; i < data.size(); i += 997) data[i] = '\r';  // line ends that delimit nothing
  const std::string body =
      filePart(b, "name=\"files\"; filename=\"big\"", data) + filePart(b, "name=\"n\"", "z") + "--" + b + "--\r\n";
  for (size_t step : {size_t{1000}, size_t{65536}, body.size()}) {
    for (size_t n : {size_t{4096}, MaxFullSpanBytes, MaxFullSpanBytes + 1}) {
      for (bool cut : {false, true}) {
        SCOPED_TRACE("step " + std::to_string(step) + " n " + std::to_string(n) + (cut ? " cut off" : ""));
        const size_t cutAt = body.size() / 2;
        MultipartReader m(pieces(cut ? body.substr(0, cutAt) : body, step), b);
        auto p = m.next();
        ASSERT_TRUE(p && *p);
        const size_t want = std::min(n, MaxFullSpanBytes);
        std::string got;
        std::vector<size_t> sizes;
        MultipartReader::Span r;
        while (true) {
          r = m.readFullSpan(n);
          if (r.ec || r.data.empty()) break;
          sizes.push_back(r.data.size());
          got.append(r.data.data(), r.data.size());
        }
        ASSERT_FALSE(sizes.empty());
        for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], want) << "span " << i;
        if (cut) {
          EXPECT_EQ(r.ec, std::make_error_code(std::errc::io_error));
          ASSERT_TRUE(m.failure());
          EXPECT_TRUE(m.failure()->is(ErrMultipartTruncated));
          EXPECT_TRUE(data.starts_with(got));
          EXPECT_GE(got.size(), cutAt - 200 - b.size());  // all but the head and a look-ahead
          continue;
        }
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(got, data);
        auto note = m.next();
        ASSERT_TRUE(note && *note);
        EXPECT_EQ((*note)->name, "n");
        r = m.readFullSpan(n);
        EXPECT_EQ(std::string(r.data.data(), r.data.size()), "z");
      }
    }
  }
}

TEST(FormData, Boundaries) {
  struct Case {
    std::string type;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; Boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=----x", "----x"},
      {"multipart/form-data; boundary=" + std::string(70, 'q'), std::string(70, 'q')},
      {"multipart/form-data; boundary=" + std::string(71, 'q'), std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto got = formBoundary(c.type);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrNotMultipart));
    }
  }
}

}  // namespace
}  // namespace pelmora::gateway::http
