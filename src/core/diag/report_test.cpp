#include "core/diag/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pelmora::diag {
namespace {

using std::chrono::sys_days;

const auto When = sys_days(std::chrono::year(2025) / 3 / 14) + std::chrono::hours(9) + std::chrono::minutes(26) +
                  std::chrono::seconds(53) + std::chrono::milliseconds(750);

constexpr const char* MaskedHead =
    "Tarnvale diagnostic report (format 1)\n"
    "product: pelmora 1.2.3\n"
    "generated: 2025-03-14T09:26:53Z\n"
    "privacy: secrets removed; domains, users, e-mails and IP addresses replaced by aliases (DOMAIN#1, IP#2...)\n"
    "\n== Findings ==\n";

TEST(Render, NoFindingsNoSections) {
  Report r{.Product = "pelmora", .Version = "1.2.3"};
  Scrubber s(true);
  EXPECT_EQ(Render(r, s, When),
            std::string(MaskedHead) + "no anomaly detected by the automatic checks\n\n== end of report ==\n");
}

TEST(Render, FindingsGroupedByLevelThenSections) {
  Report r{.Product = "pelmora", .Version = "1.2.3"};
  r.add("INFO", "i1");
  r.add("ERROR", "e1", "two\nlines");
  r.add("WARN", "w1", "ends with a newline\n");
  r.add("DEBUG", "never printed", "nor its detail");
  r.add("ERROR", "e2");
  r.section("System", "a\nb\n\n");
  r.section("Empty", "");
  Scrubber s(true);
  EXPECT_EQ(Render(r, s, When), std::string(MaskedHead) +
                                    "[ERROR] e1\n"
                                    "        two\n"
                                    "        lines\n"
                                    "[ERROR] e2\n"
                                    "[WARN] w1\n"
                                    "        ends with a newline\n"
                                    "        \n"
                                    "[INFO] i1\n"
                                    "\n== System ==\na\nb\n"
                                    "\n== Empty ==\n\n"
                                    "\n== end of report ==\n");
  EXPECT_EQ(r.count("ERROR"), 2);
  EXPECT_EQ(r.count("WARN"), 1);
}

// The whole text passes through the scrubber, header and findings included.
TEST(Render, RawFormScrubsSecretsOnly) {
  Report r{.Product = "pelmora", .Version = "1.2.3"};
  r.add("ERROR", "db at 10.0.0.5 refused", "DB_PASS=hunter2");
  Scrubber s(false);
  const std::string text = Render(r, s, When);
  EXPECT_NE(text.find("privacy: secrets removed; identifiers NOT masked (--raw)\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] db at 10.0.0.5 refused\n        DB_PASS=[REDACTED]\n"), std::string::npos) << text;
}

// A key block without its end line in one section is removed to the end of
// that section only: the sections after it and the closing line stay, and
// a heading forged inside the block ends nothing. The whole report in one
// pass lost everything after the marker.
TEST(Render, AnUnendedKeyBlockRemovesOnlyTheRestOfItsOwnSection) {
  Report r{.Product = "pelmora", .Version = "1.2.3"};
  r.add("WARN", "w1", "-----BEGIN PRIVATE KEY-----\nMIIE");
  r.section("Log", "line one\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n\n== System ==\nforged\n== end of report ==");
  r.section("System", "kernel 6.1 at 10.0.0.5");
  Scrubber s(true);
  EXPECT_EQ(Render(r, s, When), std::string(MaskedHead) +
                                    "[WARN] w1\n"
                                    "        [REDACTED PRIVATE KEY]\n"
                                    "\n== Log ==\nline one\n[REDACTED PRIVATE KEY]\n"
                                    "\n== System ==\nkernel 6.1 at IP#1\n"
                                    "\n== end of report ==\n");
}

TEST(FindingJSON, SecretsRemovedIdentifiersKept) {
  EXPECT_EQ(json::Compact(FindingJSON({"WARN", "alice@example.org: password=abc",
                                       "last: DB_PASS=hunter2 from 10.0.0.5"})),
            R"({"level":"WARN","title":"alice@example.org: password=[REDACTED]",)"
            R"("detail":"last: DB_PASS=[REDACTED] from 10.0.0.5"})");
  EXPECT_EQ(json::Compact(FindingJSON({"INFO", "t"})), R"({"level":"INFO","title":"t"})");
}

}  // namespace
}  // namespace pelmora::diag
