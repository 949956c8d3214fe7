#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace zelvo::shell {

inline constexpr const char* kPageScheme = "zelvo";
inline constexpr const char* kPageOrigin = "zelvo://app";
inline constexpr const char* kPageIndexUri = "zelvo://app/index.html";

// Serves the embedded page under zelvo://app/ on `context`; HTML responses carry `policy`
// as their Content-Security-Policy header. Unknown paths answer 404.
void register_page_scheme(WebKitWebContext* context, std::string policy);

}  // namespace zelvo::shell
