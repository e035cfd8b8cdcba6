// The country data files (country_ipv4.bin, country_ipv6.bin and
// country_names.json) written for a test: a few IPv4 ranges and their names,
// for cases that look addresses up through the installed data folder bound
// over by a scratch one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmora::support {

struct CountryRange {
  uint32_t first, last;  // IPv4 addresses, host order
  std::string code;      // two letters
  std::string fr, en;    // its names
};

// Writes the three files into dir (made with its parents). The default is
// one range, 127.0.0.0/8, "ZZ".
void writeCountryFixture(const std::filesystem::path& dir,
                         const std::vector<CountryRange>& ranges = {
                             {0x7f000000u, 0x7fffffffu, "ZZ", "Boucle locale", "Loopback land"}});

}  // namespace pelmora::support
