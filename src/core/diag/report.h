// The diagnostic report: automatic findings and sections of raw facts, laid
// out as one plain text an operator copies to support. Collectors only
// append; Render lays the text out and passes it through the Scrubber.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/diag/scrub.h"
#include "core/json/value.h"

namespace pelmora::diag {

struct Finding {
  std::string Level;  // "ERROR", "WARN" or "INFO"
  std::string Title;
  std::string Detail{};
};

struct Section {
  std::string Title;
  std::string Body;  // without a trailing newline
};

struct Report {
  std::string Product{};
  std::string Version{};
  std::vector<Finding> Findings{};
  std::vector<Section> Sections{};

  void add(std::string level, std::string title, std::string detail = {}) {
    Findings.push_back({std::move(level), std::move(title), std::move(detail)});
  }
  // A section whose body loses its trailing newlines.
  void section(std::string title, std::string body);
  // The findings of one level.
  int count(std::string_view level) const;
};

// The whole report text, scrubbed; it always ends with
// "\n== end of report ==\n". The head with the findings and each section's
// title and body are scrubbed apart, so what one of them holds (a key
// block without its end) never removes another. now is the "generated:"
// time.
std::string Render(const Report& r, Scrubber& s,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {"level", "title", "detail"} with the detail left out when empty; the
// secret steps of the Scrubber run over title and detail, since a detail can
// carry a log line or a database error, while identifiers stay readable.
json::Value FindingJSON(const Finding& f);

// Text without its trailing newlines.
std::string trimTrailingNewlines(std::string text);

}  // namespace pelmora::diag
