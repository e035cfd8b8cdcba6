/*
 * Packs the IPv4 ranges into one binary file, with no separators between records, and gathers
 * their names in a JSON object keyed by code.
 */
#include "support/country_fixture.h"

#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace pelmora::support {

void writeCountryFixture(const std::filesystem::path& dir, const std::vector<CountryRange>& ranges) {
  std::string v4;
  nlohmann::json names = nlohmann::json::object();
  for (const CountryRange& r : ranges) {
    // Big-endian, first before last: 0x7f000000 becomes 7f 00 00 00.
    for (uint32_t a : {r.first, r.last})
      for (int shift : {24, 16, 8, 0}) v4 += static_cast<char>((a >> shift) & 0xff);
    v4 += r.code;
    names[r.code] = {{"fr", r.fr}, {"en", r.en}};
  }
  spit(dir / "country_ipv4.bin", v4);
  spit(dir / "country_ipv6.bin", "");
  spit(dir / "country_names.json", names.dump());
}

}  // namespace pelmora::support
