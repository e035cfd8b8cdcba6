/*
 * Turns runs of the built command into values a test can assert on: runJSON yields the parsed
 * envelope, item and keyOf take it apart, and createAccess chains runJSON and item. The checks
 * inside are non-fatal EXPECTs, so after a failed one a helper goes on and may return a null
 * document or empty fields.
 */
#include "support/e2e.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/file.h"
#include "internal/config/config.h"
#include "support/process.h"

namespace pelmora::support {

nlohmann::json runJSON(const std::vector<std::string>& args, int want) {
  std::vector<std::string> a = args;
  a.push_back("--output=json");
  ProcessResult r = runPelmora(a);
  EXPECT_EQ(r.startError, "");
  EXPECT_EQ(r.status, want) << r.out << r.err;
  // With exceptions off, text that is not JSON gives a discarded value, which becomes null below.
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return doc.is_discarded() ? nlohmann::json() : doc;
}

nlohmann::json item(const nlohmann::json& doc, const std::string& resource) {
  if (!doc.is_object() || doc.value("success", false) != true) return nlohmann::json();
  const nlohmann::json& list = doc["results"][resource];
  // An empty list, or one of two entries, gives null.
  return list.is_array() && list.size() == 1 ? list[0] : nlohmann::json();
}

std::string keyOf(const nlohmann::json& doc) {
  return doc.is_object() && doc.contains("errors") ? doc["errors"].value("key", "") : "<success>";
}

AccessLogin createAccess(const std::string& username, const std::string& name, const std::string& protocol,
                         const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"access", "create", "--username", username, "--name", name, "--protocol", protocol};
  args.insert(args.end(), extra.begin(), extra.end());
  nlohmann::json a = item(runJSON(args), "access");
  EXPECT_TRUE(a.is_object()) << name;
  // Stops here because get<std::string>() on the fields of a null item would throw.
  if (!a.is_object()) return {};
  return {a["name"].get<std::string>(), a["password"].get<std::string>()};
}

std::string installedSystemMissing(db::Handle& db) {
  struct stat st {};
  if (::stat(config::ConfPath, &st) != 0)
    return std::string(config::ConfPath) + " is missing (no installed system here; scripts/setup makes one)";
  if (::geteuid() != 0) return "not root: these tests make Linux users and run the daemons as root";
  auto h = db::Open();
  if (!h) return "the installed settings cannot be read: " + h.error().message();
  // A small query has to succeed before the handle is passed on; if it fails, the handle is closed
  // here, as the caller never gets it.
  auto probe = h->query("SELECT COUNT(*) FROM packages");
  if (!probe) {
    h->close();
    return "the installed database does not answer: " + probe.error().message();
  }
  db = *h;
  return "";
}

std::string slurp(const std::filesystem::path& p) { return readWholeFile(p.string()).value_or(""); }

void spit(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  // Opening for output truncates, so old content is replaced.
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace pelmora::support
