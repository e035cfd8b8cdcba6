#include "internal/net/log.h"

namespace pelmora::net {

void logLine(std::string_view line) { text::StderrLine(line); }

}  // namespace pelmora::net
