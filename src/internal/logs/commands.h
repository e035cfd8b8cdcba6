// What the `log` commands do, apart from binding flags and printing.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/report.h"
#include "internal/logs/logs.h"

namespace pelmora::logs {

Result<Report> ListReport(const Reader& r);
Result<Report> SearchReport(const Reader& r, const std::string& source, const std::string& query, int64_t limit);
Result<Report> TailReport(const Reader& r, const std::string& source, int64_t lines);

}  // namespace pelmora::logs
