/*
 * Picks a libvpx decoder by name for VP8 or VP9 streams that declare alpha, provided the ffmpeg in
 * use lists it. alpha_decoder settles the codec first, so other streams start no process;
 * decoders_of then runs ffmpeg unless its list is already kept, and lists_decoder searches the
 * text. A failure on the way ends in an empty string, the same answer as for a stream that needs
 * no special decoder.
 */
#include "core/probe/alpha_decoder.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/ffmpeg/ffmpeg_runner.hpp"

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

// ffmpeg only lists what it was built with: a second at most, but never a hang.
constexpr auto kListTimeLimit = 30s;

// The "-decoders" list of each ffmpeg asked, kept for the process: it never changes while the
// executable stays where it is.
class DecoderLists {
 public:
  // Gives out a copy made under the lock, so a later store cannot change the text a caller is
  // reading.
  std::optional<std::string> find(const std::filesystem::path& ffmpeg) {
    std::lock_guard lock(mutex_);
    auto at = lists_.find(ffmpeg);
    if (at == lists_.end()) return std::nullopt;
    return at->second;
  }
  void store(const std::filesystem::path& ffmpeg, std::string list) {
    std::lock_guard lock(mutex_);
    lists_.insert_or_assign(ffmpeg, std::move(list));
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::string> lists_;
};

DecoderLists& decoder_lists() {
  static DecoderLists instance;
  return instance;
}

std::string_view libvpx_decoder_for(std::string_view codec) {
  if (codec == "vp8") return "libvpx";
  if (codec == "vp9") return "libvpx-vp9";
  return {};
}

asio::awaitable<std::optional<std::string>> decoders_of(const AppContext& app) {
  auto command = ffmpeg_command(app);
  if (!command) co_return std::nullopt;
  // Copied now because the command is moved away before the list is stored.
  const auto executable = command->executable;
  if (auto known = decoder_lists().find(executable)) co_return known;
  add_arg(*command, "-hide_banner");
  add_arg(*command, "-decoders");
  auto run = co_await run_to_completion(std::move(*command), kListTimeLimit);
  // A failed run stores nothing, so the next call asks again.
  if (!run || run->exit_code != 0) co_return std::nullopt;
  decoder_lists().store(executable, run->stdout_bytes);
  co_return run->stdout_bytes;
}

}  // namespace

bool lists_decoder(std::string_view decoders, std::string_view name) {
  // Each line: blanks, six capability letters, blanks, the name, blanks, its description.
  std::size_t start = 0;
  while (start < decoders.size()) {
    std::size_t end = decoders.find('\n', start);
    if (end == std::string_view::npos) end = decoders.size();
    std::string_view line = decoders.substr(start, end - start);
    start = end + 1;
    const auto flags = line.find_first_not_of(' ');
    if (flags == std::string_view::npos) continue;
    const auto gap = line.find(' ', flags);
    if (gap == std::string_view::npos) continue;
    const auto from = line.find_first_not_of(' ', gap);
    if (from == std::string_view::npos) continue;
    const auto to = line.find(' ', from);
    // In " V....D libvpx-vp9 VP9" the letters start at 1, the gap is at 7 and the name runs from 8
    // up to 18. The whole name is compared, so "libvpx" does not match this line. With no blank
    // after the name, npos takes the rest of the line.
    if (line.substr(from, to == std::string_view::npos ? to : to - from) == name) return true;
  }
  return false;
}

asio::awaitable<std::string> alpha_decoder(const AppContext& app, std::string codec,
                                           bool declared_alpha) {
  const std::string_view wanted = libvpx_decoder_for(codec);
  if (!declared_alpha || wanted.empty()) co_return std::string();
  auto list = co_await decoders_of(app);
  if (!list || !lists_decoder(*list, wanted)) co_return std::string();
  co_return std::string(wanted);
}

}  // namespace zelvo::core
