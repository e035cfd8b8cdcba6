// The failures several customer-space commands answer alike.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/text/go.h"

namespace pelmora::portal {

// An unknown, unreadable or disabled account, where the customer space must
// not tell them apart.
inline AppError accountNotAvailable() {
  return {"unauthorized", "account_not_found", "this account is not available"};
}

// An unknown account where the caller may know which.
inline AppError noAccountNamed(std::string_view name) {
  return {"not_found", "account_not_found", "no account named " + text::quote(name)};
}

}  // namespace pelmora::portal
