/*
 * Finds the country code of an address by binary search in the raw bytes of a range file, and the
 * names of a code in a map. Lookup picks the table by address family; NameOf needs the names file
 * alone, so ranges and names load under separate flags. addCountry joins the two, using the code
 * from Lookup as the key for NameOf. The tables are written inside call_once and only read
 * afterwards, so threads can share one Tables.
 */
#include "internal/geoip/geoip.h"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/netutil/ip.h"

namespace pelmora::geoip {

namespace {

// Two addresses and a two-byte code: 4 + 4 + 2 here, 16 + 16 + 2 for IPv6.
constexpr std::size_t kV4Record = 10;
constexpr std::size_t kV6Record = 34;

// The search of the format: the last record whose first address is not above
// a, and only that one; a past its last address lies in a gap.
std::optional<std::string> search(const std::string& table, std::size_t recSize, const uint8_t* a,
                                  std::size_t addrLen) {
  const std::size_t n = table.size() / recSize;
  const auto* base = reinterpret_cast<const uint8_t*>(table.data());
  std::size_t lo = 0, hi = n;
  // Records before lo start at or below a, those from hi on start above it, so lo - 1 is the
  // candidate at the end. memcmp orders addresses by value because their bytes are stored highest
  // first.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(a, base + mid * recSize, addrLen) < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (lo == 0) return std::nullopt;
  const uint8_t* rec = base + (lo - 1) * recSize;
  if (std::memcmp(a, rec + addrLen, addrLen) > 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(rec + 2 * addrLen), 2);
}

std::string readOrEmpty(const std::string& path) {
  auto got = readWholeFile(path);
  return got ? std::move(*got) : std::string{};
}

}  // namespace

void Tables::loadRanges() {
  std::call_once(rangesOnce_, [this] {
    v4_ = readOrEmpty(dir_ + "/country_ipv4.bin");
    v6_ = readOrEmpty(dir_ + "/country_ipv6.bin");
  });
}

void Tables::loadNames() {
  std::call_once(namesOnce_, [this] {
    const std::string text = readOrEmpty(dir_ + "/country_names.json");
    // The false turns exceptions off: bad text, an empty one included, comes back as a discarded
    // value.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    for (const auto& [code, v] : doc.items()) {
      // An entry that is no object is skipped alone; a missing language leaves its string empty.
      if (!v.is_object()) continue;
      Name n;
      auto fr = v.find("fr");
      auto en = v.find("en");
      if (fr != v.end() && fr->is_string()) n.FR = fr->get<std::string>();
      if (en != v.end() && en->is_string()) n.EN = en->get<std::string>();
      names_.emplace(code, std::move(n));
    }
  });
}

std::optional<std::string> Tables::Lookup(std::string_view address) {
  loadRanges();
  auto ip = netutil::ParseIP(address);
  if (!ip) return std::nullopt;
  // IP keeps a mapped ::ffff:a.b.c.d as IPv4, which is the IPv4 table's.
  if (ip->is4()) return search(v4_, kV4Record, ip->bytes().data(), 4);
  return search(v6_, kV6Record, ip->bytes().data(), 16);
}

std::optional<Name> Tables::NameOf(std::string_view code) {
  loadNames();
  auto it = names_.find(std::string(code));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void addCountry(json::Fields& item, std::string_view address, Tables& tables) {
  auto code = tables.Lookup(address);
  if (!code) return;
  item.set("country_code", *code);
  if (auto name = tables.NameOf(*code)) item.set("country_name", json::Fields{{"fr", name->FR}, {"en", name->EN}});
}

}  // namespace pelmora::geoip
