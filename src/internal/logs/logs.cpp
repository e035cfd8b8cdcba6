/*
 * Lists the log sources and reads them by running tail, grep or journalctl through the runner.
 * List() merges folder files, host files and journal units into one map by name; Find() picks from
 * that list, and its Source is what Tail() and Search() expect. Output arrives line by line and
 * goes into a bounded buffer that keeps the newest lines. Commands are given as argument lists, so
 * names and queries are not parsed by a shell.
 */
#include "internal/logs/logs.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>

#include "core/text/go.h"
#include "core/text/utf8.h"

namespace pelmora::logs {

namespace {

namespace fs = std::filesystem;

// The last `cap` lines given to it, each cut to MaxLineBytes.
class Last {
 public:
  explicit Last(std::size_t cap) : cap_(cap) {}
  void add(std::string_view line, bool cut) {
    // Without this an empty deque would already count as full, and pop_front on it is undefined.
    if (cap_ == 0) return;
    // The oldest line makes room first: with a cap of 2, lines a, b, c leave b, c.
    if (kept_.size() == cap_) kept_.pop_front();
    kept_.emplace_back(cut ? text::cutUtf8(line, MaxLineBytes) : std::string(line));
  }
  // Moves the strings out, so it is meant as the last call on the object.
  std::vector<std::string> take() { return {std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end())}; }

 private:
  std::size_t cap_;
  std::deque<std::string> kept_;
};

constexpr runner::StreamLimits kLimits{.maxLine = MaxLineBytes};

// If stat fails, say because the file was rotated away since the listing, Size stays 0 and
// Modified empty; the source is still listed.
void examine(Source& s) {
  struct stat st {};
  if (::stat(s.Path.c_str(), &st) != 0) return;
  s.Size = static_cast<int64_t>(st.st_size);
  s.Modified = text::rfc3339(std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::vector<std::string> journalTailArgs(const Source& s, int n) {
  return {"journalctl", "-u", s.Unit, "--no-pager", "-o", "short-iso", "-n", std::to_string(n)};
}

}  // namespace

std::map<std::string, std::string> Extras() {
  return {{"nginx-error", "/var/log/nginx/error.log"}, {"fail2ban", "/var/log/fail2ban.log"}};
}

std::map<std::string, std::string> Journals() {
  return {{"broker", "pelmora-broker"}, {"gateway", "pelmora-gateway"}, {"firewall", "pelmora-firewall"}, {"sshd", "ssh"}};
}

// The limit of 61 is one leading character plus up to 60 more. Dots and slashes are refused, so a
// name cannot form a path.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 61 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Later groups replace earlier ones of the same name: folder files, then host files, then
// journals. The map also provides the byte order of the result.
Result<std::vector<Source>> Reader::List() const {
  std::map<std::string, Source> byName;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  // No logs folder yet: no file of it to list.
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  else if (ec) return fail("read " + dir_ + ": " + ec.message());
  // On an error increment() sets ec and ends the walk, so ec is looked at again after the loop.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.ends_with(".log")) continue;
    std::error_code dirEc;
    if (it->is_directory(dirEc)) continue;
    // Drops the four characters of ".log". A file named just ".log" leaves an empty name, which
    // validName refuses.
    const std::string name = file.substr(0, file.size() - 4);
    if (!validName(name)) continue;
    byName[name] = Source{.Name = name, .Path = it->path().string()};
  }
  if (ec) return fail("read " + dir_ + ": " + ec.message());
  for (const auto& [name, path] : extras_) {
    std::error_code e;
    if (fs::exists(path, e)) byName[name] = Source{.Name = name, .Path = path};
  }
  // The entry is built anew without a Path, so a gateway.log in the folder is hidden by the
  // gateway journal.
  for (const auto& [name, unit] : Journals()) byName[name] = Source{.Name = name, .Unit = unit};
  std::vector<Source> out;
  out.reserve(byName.size());
  for (auto& [name, s] : byName) {
    if (!s.Path.empty()) examine(s);
    out.push_back(std::move(s));
  }
  return out;
}

// Malformed names are refused before the disk is touched; the others must appear in a fresh
// List().
Result<Source> Reader::Find(std::string_view name) const {
  if (!validName(name)) return fail(Error(ErrUnknown));
  auto all = List();
  if (!all) return fail(std::move(all.error()));
  for (auto& s : *all)
    if (s.Name == name) return std::move(s);
  return fail(Error(ErrUnknown));
}

Result<std::vector<std::string>> Reader::Tail(const Source& s, int n) const {
  const std::string program = s.journal() ? "journalctl" : "tail";
  runner::Cmd cmd{.argv = s.journal() ? journalTailArgs(s, n)
                                      : std::vector<std::string>{"tail", "-n", std::to_string(n), s.Path}};
  // A negative n would turn into a huge size_t, so it is raised to 0 first.
  Last last(static_cast<std::size_t>(std::max(n, 0)));
  auto out = run_.stream(cmd, [&](std::string_view l, bool cut) { last.add(l, cut); }, kLimits);
  if (auto st = runner::checked(program, out); !st) return fail(std::move(st.error()));
  return last.take();
}

Result<std::vector<std::string>> Reader::Search(const Source& s, std::string_view query, int limit) const {
  Last last(static_cast<std::size_t>(std::max(limit, 0)));
  if (s.journal()) {
    // Filtering happens here, over the last JournalSearchLines lines; `limit` bounds only the
    // matches kept, and older lines are not searched.
    runner::Cmd cmd{.argv = journalTailArgs(s, JournalSearchLines)};
    auto out = run_.stream(
        cmd,
        [&](std::string_view l, bool cut) {
          if (l.find(query) != std::string_view::npos) last.add(l, cut);
        },
        kLimits);
    if (auto st = runner::checked("journalctl", out); !st) return fail(std::move(st.error()));
    return last.take();
  }
  // -a: a log holding one NUL byte would otherwise answer "binary file
  // matches" instead of its lines.
  runner::Cmd cmd{.argv = {"grep", "-a", "-F", "-n", "--", std::string(query), s.Path}};
  // Grep reports every match, and the buffer keeps the last `limit` of them, each with its line
  // number in front.
  auto out = run_.stream(cmd, [&](std::string_view l, bool cut) { last.add(l, cut); }, kLimits);
  if (!out) return fail(wrap(std::move(out.error()), "grep"));
  // Grep exits with 1 when no line matched, which is an empty answer and not a failure. This must
  // come before the succeeded() check; real errors exit with 2.
  if (out->status == 1 && !out->timedOut) return std::vector<std::string>{};
  if (!runner::succeeded(*out)) return fail(runner::describeFailure("grep", *out));
  return last.take();
}

}  // namespace pelmora::logs
