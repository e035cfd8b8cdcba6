// Comma-separated values as repquota writes them, read with the standard
// quoting rules: a field that begins with a double quote runs to the
// matching quote ("" stands for one quote, and it may span lines); a quote
// anywhere else in a field is an error, as is text after a closing quote.
// Line ends are LF or CRLF; empty lines are skipped; every record must have
// as many fields as the first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmora::quota {

using CsvRecord = std::vector<std::string>;

// Every record of the text, or the first error met (then no records).
Result<std::vector<CsvRecord>> readCsv(std::string_view text);

}  // namespace pelmora::quota
