// The cleaning of a diagnostic text before it leaves the machine: secrets are
// always removed; with Mask, the identifiers of people and machines (panel
// domain, names, e-mails, hosts, addresses) are replaced by aliases such as
// USER#2, numbered per kind in the order they are first needed, so support
// can still tell two of them apart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::diag {

class Scrubber {
 public:
  explicit Scrubber(bool mask) : Mask(mask) {}

  // Registers identifiers of one kind ("DOMAIN", "USER", "EMAIL", "ACCESS",
  // "HOST") the text may hold. Each is trimmed; shorter than 3 bytes it is
  // ignored (it would match inside ordinary words).
  void Add(std::string_view kind, const std::vector<std::string>& values);

  // The alias of value under kind, made on first need: kind, "#", the
  // kind's next number.
  std::string alias(std::string_view kind, std::string_view value);

  // The whole cleaning: secrets, then (with Mask) identifiers, then long
  // tokens.
  std::string Apply(std::string_view text);

  // Only the steps that hold in every form, identifiers left as they are:
  // for texts that leave unmasked by design, such as the findings of the
  // machine-readable result.
  static std::string RemoveSecrets(std::string_view text);

  bool Mask;

 private:
  struct Known {
    std::string value;
    std::string kind;
  };
  std::string maskIdentifiers(std::string text);

  std::vector<Known> known_{};
  std::map<std::string, std::string, std::less<>> aliases_{};
  std::map<std::string, uint64_t, std::less<>> counter_{};
};

}  // namespace pelmora::diag
