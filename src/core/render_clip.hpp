#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "core/export_options.hpp"

namespace zelvo::core {

class AppContext;

inline constexpr const char* kClipEncodingFailed = "Encodage de l'extrait impossible.";

// One render of the export pipeline into a private temporary file, read back and deleted.
asio::awaitable<std::expected<std::string, std::string>> render_clip(const AppContext& app,
                                                                     const ExportOptions& options,
                                                                     double start, double duration,
                                                                     bool single_frame);

// The rendered frame at `time`, as a data: URL.
asio::awaitable<std::expected<std::string, std::string>> render_preview_frame(const AppContext& app,
                                                                              ExportOptions options,
                                                                              double time);

}  // namespace zelvo::core
