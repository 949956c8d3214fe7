/*
 * Opens a command's source video once and translates between the user's path and the name ffmpeg
 * is given. When a chosen-file lookup is set, the path must be known to it, and the key it returns
 * goes to SourceFile::open with the path. The result is shared, so the render options and the
 * command body can hold the same opened file.
 */
#include "core/commands/pinned_source.hpp"

#include "core/context/app_context.hpp"
#include "core/messages.hpp"

namespace zelvo::core {

std::expected<std::shared_ptr<const SourceFile>, std::string> open_source(const AppContext& app,
                                                                          const std::string& path,
                                                                          bool probing) {
  std::optional<FileKey> chosen;
  if (const auto& lookup = app.chosen_file()) {
    chosen = lookup(path);
    if (!chosen) return std::unexpected(probing ? kUnrecognisedVideo : kSourceGone);
  }
  auto opened = SourceFile::open(path, chosen);
  if (!opened) {
    switch (opened.error().refusal) {
      case SourceRefusal::missing:
        // Another file under the chosen name is no longer the video, even for the probe.
        return std::unexpected(probing && !chosen ? kUnrecognisedVideo : kSourceGone);
      case SourceRefusal::not_regular:
        return std::unexpected(kUnrecognisedVideo);
      case SourceRefusal::unreadable:
        return std::unexpected(opened.error().os_error);
    }
  }
  return std::make_shared<const SourceFile>(std::move(*opened));
}

std::string with_source_path(std::string text, const SourceFile& source) {
  const std::string& name = source.ffmpeg_name();
  // The search resumes after the inserted path, so a path that itself contains the name cannot
  // loop forever.
  for (auto at = text.find(name); at != std::string::npos;
       at = text.find(name, at + source.path().size()))
    text.replace(at, name.size(), source.path());
  return text;
}

}  // namespace zelvo::core
