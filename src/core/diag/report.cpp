#include "core/diag/report.h"

#include <algorithm>

#include "core/text/go.h"

namespace pelmora::diag {

std::string trimTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void Report::section(std::string title, std::string body) {
  Sections.push_back({std::move(title), trimTrailingNewlines(std::move(body))});
}

int Report::count(std::string_view level) const {
  return static_cast<int>(
      std::count_if(Findings.begin(), Findings.end(), [&](const Finding& f) { return f.Level == level; }));
}

std::string Render(const Report& r, Scrubber& s, std::chrono::system_clock::time_point now) {
  // The head with the findings, then each section's title and body, are
  // scrubbed each on its own with the one scrubber (aliases shared): a
  // private-key marker without its end removes to the end of its own part,
  // never the sections after it or the closing line, and a body's line that
  // looks like a heading cannot end that removal early.
  std::string t;
  t += "Tarnvale diagnostic report (format 1)\n";
  t += "product: " + r.Product + " " + r.Version + "\n";
  t += "generated: " + text::rfc3339(now) + "\n";
  t += s.Mask ? "privacy: secrets removed; domains, users, e-mails and IP addresses replaced by aliases (DOMAIN#1, "
                "IP#2...)\n"
              : "privacy: secrets removed; identifiers NOT masked (--raw)\n";
  t += "\n== Findings ==\n";
  if (r.Findings.empty()) t += "no anomaly detected by the automatic checks\n";
  for (const char* level : {"ERROR", "WARN", "INFO"}) {
    for (const Finding& f : r.Findings) {
      if (f.Level != level) continue;
      t += "[" + f.Level + "] " + f.Title + "\n";
      if (f.Detail.empty()) continue;
      size_t start = 0;
      while (true) {
        const size_t nl = f.Detail.find('\n', start);
        t += "        ";
        t.append(f.Detail, start, nl == std::string::npos ? std::string::npos : nl - start);
        t += '\n';
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
  }
  // Its last line feed kept out of reach, as the sections' are.
  t.pop_back();
  std::string out = s.Apply(t) + "\n";
  for (const Section& sec : r.Sections) out += "\n== " + s.Apply(sec.Title) + " ==\n" + s.Apply(sec.Body) + "\n";
  out += "\n== end of report ==\n";
  return out;
}

json::Value FindingJSON(const Finding& f) {
  json::Record rec{{"level", f.Level}, {"title", Scrubber::RemoveSecrets(f.Title)}};
  if (!f.Detail.empty()) rec.set("detail", Scrubber::RemoveSecrets(f.Detail));
  return rec;
}

}  // namespace pelmora::diag
