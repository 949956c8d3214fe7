/*
 * Builds the page's content policy as one string, with the local-file origin allowed for images
 * and media only.
 */
#include "shell/content_policy.hpp"

namespace zelvo::shell {

std::string content_security_policy(std::string_view local_file_origin) {
  const std::string origin(local_file_origin);
  return "default-src 'self'; img-src 'self' asset: " + origin +
         " blob: data:; media-src 'self' asset: " + origin + "; style-src 'self' 'unsafe-inline'";
}

}  // namespace zelvo::shell
