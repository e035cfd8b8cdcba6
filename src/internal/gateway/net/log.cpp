/*
 * Hands each line given to logLine on to text::StderrLine unchanged.
 */
#include "internal/gateway/net/log.h"

namespace pelmora::gateway::net {

void logLine(std::string_view line) { text::StderrLine(line); }

}  // namespace pelmora::gateway::net
