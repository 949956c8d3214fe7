#pragma once

#include <string>
#include <string_view>

namespace zelvo::core {

// Standard alphabet, padded, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace zelvo::core
