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

}  // namespace pelmora
