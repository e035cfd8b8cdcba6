// Country of an address, answered offline from the three files of the data
// folder: country_ipv4.bin (10-byte records: first, last, code),
// country_ipv6.bin (34-byte records) and country_names.json ({"FR": {"fr":
// ..., "en": ...}}). The range files are sorted by first address and searched
// in place; each file is read once, on first use, and a file that cannot be
// read (or names that cannot be decoded) is an empty table, never a failure.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/value.h"

namespace pelmora::geoip {

// Where the installed system keeps the files (releases bring them). A
// command makes one Tables of it and keeps it for the process.
inline constexpr std::string_view DataDir = "/tarnvale/pelmora/data/geoip";

struct Name {
  std::string FR;
  std::string EN;
};

class Tables {
 public:
  explicit Tables(std::string dir) : dir_(std::move(dir)) {}
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // The two-character code of the address (IPv4 dotted decimal or an IPv6
  // text form: no port, brackets or zone), or nothing.
  std::optional<std::string> Lookup(std::string_view address);
  // The names of exactly that code (case-sensitive), or nothing.
  std::optional<Name> NameOf(std::string_view code);

 private:
  void loadRanges();
  void loadNames();

  std::string dir_;
  std::once_flag rangesOnce_, namesOnce_;
  std::string v4_, v6_;  // the files' bytes
  std::unordered_map<std::string, Name> names_;
};

// Adds "country_code" and, when the names know it, "country_name" {"fr",
// "en"} to the item; adds nothing when the country is unknown.
void addCountry(json::Fields& item, std::string_view address, Tables& tables);

}  // namespace pelmora::geoip
