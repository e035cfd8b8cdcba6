// The schema migrations (core/dbmigrate) on a database of this layer.
#pragma once

#include <string_view>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/db.h"

namespace pelmora::db {

// dbmigrate::Apply on one dedicated connection of h, taken for the run and
// given back afterwards. Without a connection nothing is applied and the
// failure is the connection's.
dbmigrate::ApplyResult ApplyMigrations(Handle& h, std::string_view lockName,
                                       const std::vector<dbmigrate::Migration>& migrations);

}  // namespace pelmora::db
