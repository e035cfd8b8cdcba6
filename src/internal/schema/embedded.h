// The schema migration files compiled into the executable, as
// ("migrations/NNNN_name.sql", content) pairs in name order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelmora::schema {
const std::vector<std::pair<std::string, std::string>>& embeddedFiles();
}  // namespace pelmora::schema
