#include "cmd/portal.h"

#include "cmd/command.h"

namespace pelmora::cmd {

Result<std::string> portalAccount() {
  if (portalAccountFlag.empty()) return fail("validation_error", "account_required", "--account is required");
  return portalAccountFlag;
}

}  // namespace pelmora::cmd
