/*
 * Turns a command's result or failure into bytes and writes them to standard output or standard
 * error. The global outputFormat picks between a JSON envelope and plain text at each print. The
 * JSON builders return the text without a final line break; the print functions add it and pass
 * the whole to writeAll, which flushes buffered streams and then writes straight to the
 * descriptor.
 */
#include "cmd/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

#include "cmd/command.h"

namespace pelmora::cmd {

namespace {

// One write(2) per envelope where the kernel allows it, so a reader of a pipe
// never sees half an envelope interleaved with something else.
void writeAll(int fd, std::string_view data) {
  // Anything buffered through stdio or iostreams must come out first.
  std::cout.flush();
  std::cerr.flush();
  // A null argument flushes all open stdio output streams, so an earlier printf keeps its place
  // before the envelope.
  std::fflush(nullptr);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // A write may be short: if the kernel takes 4 of 10 bytes, the next round starts at the fifth.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool jsonMode() { return outputFormat == "json"; }

}  // namespace

std::string SuccessJSON(std::string_view resource, const std::vector<json::Value>& items) {
  // The envelope is built compact and indented once at the end, so items need no knowledge of
  // their depth.
  std::string c = R"({"success":true,"results":{)";
  c += json::Quote(resource, json::Html::Plain);
  c += ":[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) c.push_back(',');
    const json::Value& item = items[i];
    // Fields items go through CompactItem, which orders the keys and escapes HTML signs; other
    // items keep <, > and & as they are.
    if (item.is<json::Fields>())
      c += json::CompactItem(item.as<json::Fields>());
    else
      c += json::Compact(item, json::Html::Plain);
  }
  c += "]}}";
  return json::Indent(c);
}

std::string ErrorJSON(const AppError& e) {
  const json::Record r{
      {"success", false},
      {"errors", json::Record{{"code", e.code}, {"key", e.key}, {"msg", e.msg}}},
  };
  return json::Indented(r, json::Html::Plain);
}

void PrintSuccess(std::string_view resource, const std::vector<json::Value>& items,
                  std::string_view text) {
  // An empty text still prints a line break in text mode.
  std::string out = jsonMode() ? SuccessJSON(resource, items) : std::string(text);
  out.push_back('\n');
  writeAll(STDOUT_FILENO, out);
}

Status PrintReport(std::string_view resource, Result<Report> report) {
  if (!report) return fail(std::move(report.error()));
  PrintSuccess(resource, report->items, report->text);
  return ok();
}

void PrintError(const Error& err) {
  // An AppError wrapped with more context no longer counts as one here: wrapping "gone" with
  // "load" prints as unexpected_error with "load: gone".
  const AppError app = err.app() ? *err.app() : AppError{"unknown_error", "unexpected_error", err.message()};
  // In JSON mode failures also go to standard output, so a caller reads one stream for either
  // outcome.
  if (jsonMode()) {
    std::string out = ErrorJSON(app);
    out.push_back('\n');
    writeAll(STDOUT_FILENO, out);
    return;
  }
  writeAll(STDERR_FILENO, "Error: " + app.msg + "\n");
}

}  // namespace pelmora::cmd
