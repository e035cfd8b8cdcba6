// E-mail addresses as the system stores them: a bare local@domain.
#pragma once

#include <string_view>

#include "core/error.h"

namespace pelmora::text {

// Nothing when s is a plain e-mail address (a bare local@domain of fewer
// than 256 bytes), else "validation_error" / "invalid_email".
Status validEmail(std::string_view s);

}  // namespace pelmora::text
