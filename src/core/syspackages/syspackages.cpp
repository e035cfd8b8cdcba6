#include "core/syspackages/syspackages.h"

#include <re2/re2.h>

#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "core/text/go.h"

namespace pelmora::syspackages {

namespace {

const RE2& patternRe() {
  static const RE2 re(kPatternPattern);
  return re;
}

const RE2& nameRe() {
  static const RE2 re(kNamePattern);
  return re;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The standard output of a run that printed something, even when it failed.
std::string printed(runner::Runner& r, std::vector<std::string> argv) {
  auto ran = r.run({.argv = std::move(argv)});
  return ran ? ran->out : std::string();
}

// One line of dpkg-query: "name[:arch]|status|version". The name and version
// of an installed package, or nothing.
std::optional<std::pair<std::string, std::string>> installedOf(std::string_view raw) {
  const std::string line = text::trimSpace(raw);
  const size_t bar1 = line.find('|');
  if (bar1 == std::string::npos) return std::nullopt;
  const size_t bar2 = line.find('|', bar1 + 1);
  if (bar2 == std::string::npos) return std::nullopt;
  const std::string status = text::trimSpace(std::string_view(line).substr(bar1 + 1, bar2 - bar1 - 1));
  if (!status.starts_with("ii")) return std::nullopt;
  std::string name = line.substr(0, std::min(line.find(':'), bar1));
  std::string version = text::trimSpace(std::string_view(line).substr(bar2 + 1));
  if (!RE2::FullMatch(name, nameRe()) || version.empty()) return std::nullopt;
  return std::pair{std::move(name), std::move(version)};
}

// `apt-cache policy a b ...` prints one block per known name: a header line
// "name:" (or "name:arch:") at the start of a line, then indented lines with
// "Installed:" and "Candidate:". The candidate of each name's first block,
// "(none)" as empty; a name without a block or a Candidate line is absent.
std::map<std::string, std::string, std::less<>> candidatesOf(std::string_view out) {
  std::map<std::string, std::string, std::less<>> found;
  std::set<std::string, std::less<>> seen;
  std::string current;
  bool open = false;  // inside the first block of `current`, no Candidate line yet
  for (std::string_view line : lines(out)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      const size_t colon = line.find(':');
      current = std::string(line.substr(0, colon));
      open = seen.insert(current).second;
      continue;
    }
    const std::string trimmed = text::trimSpace(line);
    if (!open || !trimmed.starts_with("Candidate:")) continue;
    std::string candidate = text::trimSpace(std::string_view(trimmed).substr(10));
    if (candidate == "(none)") candidate.clear();
    found[current] = std::move(candidate);
    open = false;
  }
  return found;
}

}  // namespace

std::vector<Package> Report(runner::Runner& r, const std::vector<std::string>& patterns) {
  std::vector<Package> pkgs;
  std::set<std::string, std::less<>> reported;
  for (const std::string& pattern : patterns) {
    if (!RE2::FullMatch(pattern, patternRe())) continue;
    const std::string out =
        printed(r, {"dpkg-query", "-W", "-f=${binary:Package}|${db:Status-Abbrev}|${Version}\n", pattern});
    for (std::string_view line : lines(out)) {
      auto pkg = installedOf(line);
      if (!pkg || !reported.insert(pkg->first).second) continue;
      pkgs.push_back({.Name = std::move(pkg->first), .Installed = std::move(pkg->second)});
    }
  }
  if (pkgs.empty()) return pkgs;

  // One run for every name: apt-cache loads its cache once per run, about
  // a second each, where the answer is the same as name by name.
  std::vector<std::string> argv = {"apt-cache", "policy"};
  for (const Package& p : pkgs) argv.push_back(p.Name);
  auto ran = r.run({.argv = std::move(argv)});
  if (!ran || !runner::succeeded(*ran)) return pkgs;
  const auto candidates = candidatesOf(ran->out);
  for (Package& p : pkgs) {
    auto it = candidates.find(p.Name);
    if (it == candidates.end()) continue;
    p.Candidate = it->second;
    p.Upgradable = !p.Candidate.empty() && p.Candidate != p.Installed;
  }
  return pkgs;
}

Status Refresh(runner::Runner& r) {
  auto ran = r.run({.argv = {"apt-get", "update", "-q"}, .timeout = std::chrono::seconds(180)});
  if (!ran) return fail(wrap(std::move(ran.error()), "apt-get update"));
  if (runner::succeeded(*ran)) return ok();
  return fail(runner::describeFailure("apt-get update", *ran));
}

}  // namespace pelmora::syspackages
