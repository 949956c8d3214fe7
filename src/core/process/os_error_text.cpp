#include "core/process/os_error_text.hpp"

#include <string.h>

#include <fmt/format.h>

namespace zelvo::core {

std::string os_error_text(int error_number) {
  // strerrordesc_np, not strerror: never translated, whatever the locale.
  const char* description = ::strerrordesc_np(error_number);
  return fmt::format("{} (os error {})", description ? description : "Unknown error", error_number);
}

}  // namespace zelvo::core
