// The precompiled header of the gateway's translation units: the common one
// and Boost.Asio/Beast, which cost more to parse than most of those files'
// own code. Through the project's wrapper, which puts <utility> before Asio.
#pragma once

#include "common.h"

#include "internal/gateway/http/asio.h"
