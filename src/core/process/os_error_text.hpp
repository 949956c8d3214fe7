#pragma once

#include <string>

namespace zelvo::core {

// "<description> (os error N)", untranslated, e.g. "No such file or directory (os error 2)":
// the one wording of every system error the core reports.
std::string os_error_text(int error_number);

}  // namespace zelvo::core
