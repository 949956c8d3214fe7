#pragma once

#include <string>
#include <string_view>

namespace zelvo::shell {

// The policy every HTML response of the page carries; `local_file_origin` is the loopback
// origin that serves the user's files, e.g. "http://127.0.0.1:41234".
std::string content_security_policy(std::string_view local_file_origin);

}  // namespace zelvo::shell
