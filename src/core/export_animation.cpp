#include "core/export_animation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <asio/use_awaitable.hpp>

#include "core/app_context.hpp"
#include "core/conversion_state.hpp"
#include "core/ffmpeg_runner.hpp"
#include "core/selection_render.hpp"
#include "core/shown_frame.hpp"
#include "core/temp_files.hpp"
#include "core/text_trim.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;

double selection_duration(const ExportOptions& options) {
  double d = options.end - options.start;
  return (std::isnan(d) || d < 0.1) ? 0.1 : d;
}

mode_t process_umask() {
  // Reading the mask through umask() would briefly change it for every thread.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// A hidden, exclusively created file beside the destination with the same extension, so
// ffmpeg still picks the muxer from it and the final rename stays on one file system.
struct PartialOutput {
  fs::path path;
  bool keep = false;
  ~PartialOutput() {
    if (keep) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// The stem, shortened at a character boundary when needed, so that a destination name that
// itself fits still leaves room for the partial file's dot and marker.
std::string partial_stem(std::string stem, std::size_t extension_size) {
  constexpr std::size_t kAdded = 1 + std::string_view(".partial-XXXXXX").size();  // "." + marker
  const std::size_t room =
      NAME_MAX > kAdded + extension_size ? NAME_MAX - kAdded - extension_size : 0;
  if (stem.size() <= room) return stem;
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem.resize(cut);
  return stem;
}

std::expected<fs::path, std::string> create_partial_output(const fs::path& destination) {
  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  std::string extension = destination.extension().string();
  std::string name = ".";
  name += partial_stem(destination.stem().string(), extension.size());
  name += ".partial-XXXXXX";
  name += extension;
  std::string tmpl = (dir / name).string();
  UniqueFd fd(::mkstemps(tmpl.data(), static_cast<int>(extension.size())));
  if (!fd) return std::unexpected(os_error_text(errno));
  struct stat existing {};
  mode_t mode = ::stat(destination.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                            : (0666 & ~process_umask());
  (void)::fchmod(fd.get(), mode);
  return fs::path(tmpl);
}

std::string failure_text(const std::string& detail) {
  return kConversionFailed + detail;
}

}  // namespace

std::optional<double> progress_ratio(std::string_view line, double duration) {
  std::string text = decode_utf8_lossy(line);
  std::string_view trimmed = trim(text);
  constexpr std::string_view kKey = "out_time_us=";
  if (trimmed.size() < 12 || !trimmed.starts_with(kKey)) return std::nullopt;
  std::string_view rest = trimmed.substr(kKey.size());
  double micros = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), micros);
  if (ec != std::errc() || ptr != rest.data() + rest.size() || !std::isfinite(micros))
    return std::nullopt;
  return std::clamp(micros / 1000000.0 / duration, 0.0, 1.0);
}

void StderrTail::add(std::string line) {
  lines_.push_back(std::move(line));
  if (lines_.size() > kMaxLines) lines_.erase(lines_.begin());
}

std::string StderrTail::joined() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines_[i];
  }
  return text;
}

asio::awaitable<std::expected<std::uint64_t, std::string>> export_animation(const AppContext& app,
                                                                            ConversionState& state,
                                                                            ExportOptions options) {
  std::optional<ConversionState::Export> running;
  auto rendered = co_await export_render(app, state, std::move(options), std::nullopt, running);
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));
  co_return rendered->bytes;
}

asio::awaitable<std::expected<RenderedExport, std::string>> export_render(
    const AppContext& app, ConversionState& state, ExportOptions options,
    std::optional<RenderBounds> bounds, std::optional<ConversionState::Export>& running) {
  const double duration = selection_duration(options);
  const fs::path destination = options.output;

  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(command.error());

  auto partial_path = create_partial_output(destination);
  if (!partial_path)
    co_return std::unexpected(failure_text("Impossible d'écrire dans le dossier de destination : " +
                                           partial_path.error()));
  PartialOutput partial{*partial_path};

  const double progress_from = bounds ? bounds->progress_from : 0.0;
  const double progress_span = bounds ? bounds->progress_to - progress_from : 1.0;
  auto rendered = co_await render_selection(app, state, running, options, partial.path, duration,
                                            progress_from, progress_span);
  if (!rendered) co_return std::unexpected(rendered.error());
  if (rendered->cancelled) co_return std::unexpected(kCancelled);
  if (rendered->exit_code != 0) co_return std::unexpected(failure_text(rendered->error_tail));

  std::error_code error;
  const auto written = fs::file_size(partial.path, error);
  if (error) co_return std::unexpected(failure_text(os_error_text(error.value())));
  // A selection holding no frame leaves an empty file behind an exit code of 0.
  if (holds_no_frame(written)) co_return std::unexpected(failure_text(rendered->error_tail));
  if (bounds && written > bounds->max_bytes) co_return RenderedExport{written, true};
  fs::rename(partial.path, destination, error);
  if (error) co_return std::unexpected(failure_text(os_error_text(error.value())));
  partial.keep = true;
  auto size = fs::file_size(destination, error);
  if (error) co_return std::unexpected(os_error_text(error.value()));
  co_return RenderedExport{static_cast<std::uint64_t>(size), false};
}

}  // namespace zelvo::core
