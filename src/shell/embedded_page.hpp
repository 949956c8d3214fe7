#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zelvo::shell {

// One file of the page, Brotli-compressed at build time.
struct EmbeddedFile {
  std::string_view path;  // request path, e.g. "/index.html"
  std::span<const unsigned char> compressed;
  std::size_t size;  // decompressed size in bytes
};

// The page table, generated from dist/ by the build.
std::span<const EmbeddedFile> embedded_page();

}  // namespace zelvo::shell
