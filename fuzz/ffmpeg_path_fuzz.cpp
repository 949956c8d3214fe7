// The path given to ffmpeg for a local file, on any path: it is the path itself or the path
// behind an explicit "file:", and left bare only when ffmpeg cannot read it as an option or
// as another protocol ("name:rest", with name made of letters, digits, "+", "-" and ".", or
// "subfile,...:...").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ffmpeg/ffmpeg_path.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool names_a_protocol(const std::string& path) {
  static constexpr const char* kSchemeChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  // As ffmpeg sees the argument: a C string, cut at the first NUL.
  const std::string text(path.c_str());
  const std::size_t length = std::strspn(text.c_str(), kSchemeChars);
  if (length < text.size() && text[length] == ':') return true;
  return text.starts_with("subfile,") && text.find(':', 8) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string arg = zelvo::core::ffmpeg_file_arg(path);
  if (arg == path) {
    check(!path.starts_with('-'));
    check(!names_a_protocol(path));
  } else {
    check(arg == "file:" + path);
  }
  return 0;
}
