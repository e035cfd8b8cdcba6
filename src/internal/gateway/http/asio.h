// Boost.Asio and Beast for the HTTP layer, under the names the connection
// layer uses (see internal/net/asio.h for why nothing includes Boost itself).
#pragma once

#include "internal/net/asio.h"

namespace pelmora::gateway::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

}  // namespace pelmora::gateway::http
