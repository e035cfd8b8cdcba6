// What a command's logic (<component>/commands.h) hands back to the command
// file that prints it: the result items of the envelope and the message of
// the text mode. A failure travels as the Result's Error instead.
#pragma once

#include <string>
#include <vector>

#include "core/json/value.h"

namespace pelmora {

struct Report {
  std::vector<json::Value> items{};
  std::string text{};
};

// Who reads a report, where a command's text differs between the two: the
// operator's command, which names the account, or the customer space's
// `portal` action on its own account.
enum class Audience { Operator, Portal };

}  // namespace pelmora
