// The one way into Boost.Asio and Boost.Beast for the gateway.
//
// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>, which GCC 12 in C++23 mode does not pull in on its own: the very
// first Asio include then fails. Every file that needs Asio or Beast includes
// this header (or gateway/http/asio.h, which includes it) instead of the
// Boost ones, so the order is right everywhere.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace pelmora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

}  // namespace pelmora::net
