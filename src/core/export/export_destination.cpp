#include "core/export/export_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

#include "core/export/destination_path.hpp"
#include "core/export/export_animation.hpp"
#include "core/export/finished_animation.hpp"
#include "core/ffmpeg/ffmpeg_path.hpp"
#include "core/process/leftovers.hpp"
#include "core/process/os_error_text.hpp"
#include "core/process/platform.hpp"
#include "core/process/run_tag.hpp"
#include "core/process/temp_files.hpp"
#include "core/process/unique_fd.hpp"

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;

std::string failure(const std::string& reason) {
  return kConversionFailed + reason;
}

// The stem, shortened at a character boundary when needed, so that a destination name that
// itself fits still leaves room for the partial file's dot, marker, letters and extension.
std::string partial_stem(std::string stem, std::size_t added) {
  const std::size_t room = NAME_MAX - added;
  if (stem.size() <= room) return stem;
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem.resize(cut);
  return stem;
}

// A hidden, exclusively created file beside the destination, in the same folder so the final
// rename is atomic. Its extension is the format's, whatever the destination is called. Its name
// carries this run's marker, and is noted before the file exists, so that a later run can
// remove it should this one be killed before it does.
std::expected<std::string, int> create_beside(const DestinationPath& at, OutputFormat format,
                                              mode_t mode, PrivateTempDir& temp_dir,
                                              fs::path& note) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string marker = partial_marker(run_tag());
  const std::string extension(extension_for(format));
  const std::string stem =
      partial_stem(fs::path(at.name).stem().string(), 1 + marker.size() + 6 + 1 + extension.size());
  std::random_device random;
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "." + stem + marker;
    for (int i = 0; i < 6; ++i) name += kLetters[letter(random)];
    name += "." + extension;
    std::error_code ignored;
    if (!note.empty()) fs::remove(note, ignored);
    note = temp_dir.note_partial(at.folder_path / name);
    UniqueFd fd(::openat(at.folder.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) continue;
    if (!fd) {
      const int error = errno;
      if (!note.empty()) fs::remove(note, ignored);
      note.clear();
      return std::unexpected(error);
    }
    (void)::fchmod(fd.get(), mode);
    return name;
  }
  return std::unexpected(EEXIST);
}

std::expected<void, int> write_all(int fd, const char* data, std::size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return {};
}

// Copies `size` bytes from the start of `from` to the start of `to`, leaving both offsets.
std::expected<void, int> copy_bytes(int from, int to, std::uint64_t size) {
  char buffer[65536];
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - at));
    ssize_t n = ::pread(from, buffer, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);  // shorter than it was a moment ago
    if (auto written = write_all(to, buffer, static_cast<std::size_t>(n), at); !written)
      return written;
    at += n;
  }
  return {};
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::expected<ExportDestination, std::string> ExportDestination::prepare(const std::string& input,
                                                                         const std::string& output,
                                                                         OutputFormat format,
                                                                         PrivateTempDir& temp_dir) {
  auto resolved = resolve_destination(output);
  if (!resolved) return std::unexpected(failure(resolved.error()));
  const int folder = resolved->folder.get();

  struct stat existing {};
  const bool exists =
      ::fstatat(folder, resolved->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  mode_t mode = 0666 & ~process_umask();
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(failure(kDestinationIsAFolder));
    // The same file under any name: a path spelled otherwise, a symlink or a hard link.
    struct stat source {};
    if (::stat(input.c_str(), &source) == 0 && source.st_dev == existing.st_dev &&
        source.st_ino == existing.st_ino)
      return std::unexpected(failure(kDestinationIsTheSource));
    if (!S_ISREG(existing.st_mode)) return std::unexpected(failure(kDestinationIsNoPlainFile));
    // Setuid, setgid and sticky bits never carry over to a new animation.
    mode = existing.st_mode & 0777;
  }

  fs::path note;
  auto beside = create_beside(*resolved, format, mode, temp_dir, note);
  if (beside) {
    fs::path partial = resolved->folder_path / *beside;
    ExportDestination destination(output, std::move(*resolved), std::move(partial), true);
    destination.note_ = std::move(note);
    return destination;
  }

  // A folder that may not be written can still hold a file that may: render elsewhere and
  // copy over that file once the render is complete.
  const int folder_error = beside.error();
  const std::string folder_text = failure(kCannotWriteFolder + os_error_text(folder_error));
  const bool folder_refused =
      folder_error == EACCES || folder_error == EPERM || folder_error == EROFS;
  if (!exists || !folder_refused) return std::unexpected(folder_text);
  if (UniqueFd writable(::openat(folder, resolved->name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      !writable)
    return std::unexpected(folder_text);
  auto dir = temp_dir.path();
  if (!dir) return std::unexpected(folder_text);
  fs::path partial = *dir / temp_file_name(next_temp_number(), file_suffix_for(format));
  UniqueFd created(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!created) return std::unexpected(failure(os_error_text(errno)));
  ExportDestination destination(output, std::move(*resolved), partial, false);
  destination.temp_dir_ = &temp_dir;
  return destination;
}

ExportDestination::ExportDestination(std::string shown, DestinationPath target, fs::path partial,
                                     bool beside)
    : shown_(std::move(shown)),
      folder_(std::move(target.folder)),
      name_(std::move(target.name)),
      partial_(std::move(partial)),
      beside_(beside) {}

ExportDestination::ExportDestination(ExportDestination&& other) noexcept
    : shown_(std::move(other.shown_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      partial_(std::exchange(other.partial_, {})),
      beside_(other.beside_),
      temp_dir_(other.temp_dir_),
      note_(std::exchange(other.note_, {})) {}

ExportDestination::~ExportDestination() {
  std::error_code ignored;
  if (!partial_.empty()) {
    if (beside_)
      (void)::unlinkat(folder_.get(), partial_.filename().c_str(), 0);
    else
      fs::remove(partial_, ignored);
  }
  // Only once the partial file is gone: until then a later run may have to remove it.
  if (!note_.empty()) fs::remove(note_, ignored);
}

int ExportDestination::open_partial() const {
  return beside_ ? ::openat(folder_.get(), partial_.filename().c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                 : ::open(partial_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

std::string ExportDestination::with_destination_name(std::string text) const {
  if (partial_.empty()) return text;
  // Longest spelling first: the argument ffmpeg got, the path, then the bare name.
  replace_all(text, ffmpeg_file_arg(partial_.string()), shown_);
  replace_all(text, partial_.string(), shown_);
  replace_all(text, partial_.filename().string(), fs::path(shown_).filename().string());
  return text;
}

std::expected<std::uint64_t, std::string> ExportDestination::finished_size(
    OutputFormat format) const {
  UniqueFd fd(open_partial());
  if (!fd) return std::unexpected(os_error_text(errno));
  return check_finished_animation(fd.get(), format);
}

std::expected<std::uint64_t, std::string> ExportDestination::install(
    OutputFormat format, const std::function<bool()>& cancelled) {
  UniqueFd fd(open_partial());
  if (!fd) return std::unexpected(os_error_text(errno));
  auto size = check_finished_animation(fd.get(), format);
  if (!size) return std::unexpected(size.error());
  return beside_ ? rename_over(fd.get(), *size, cancelled) : copy_over(fd.get(), *size, cancelled);
}

std::expected<std::uint64_t, std::string> ExportDestination::rename_over(
    int partial_fd, std::uint64_t size, const std::function<bool()>& cancelled) {
  // On disk before it takes the earlier file's name, so a crash never leaves a cut file there.
  if (::fsync(partial_fd) != 0) return std::unexpected(os_error_text(errno));
  // The flush may take long; a cancel that came meanwhile still keeps the earlier file.
  if (cancelled && cancelled()) return std::unexpected(kCancelled);
  // Within the folder held since the destination was checked: no link is followed on the way.
  if (::renameat(folder_.get(), partial_.filename().c_str(), folder_.get(), name_.c_str()) != 0)
    return std::unexpected(os_error_text(errno));
  partial_.clear();
  if (UniqueFd folder(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
    (void)::fsync(folder.get());  // the rename itself; the file is already whole either way
  return size;
}

// The earlier file is overwritten in place, never truncated first: its blocks are reserved
// up front, and a copy kept in the private temporary directory puts it back should a write
// fail half-way.
std::expected<std::uint64_t, std::string> ExportDestination::copy_over(
    int partial_fd, std::uint64_t size, const std::function<bool()>& cancelled) {
  UniqueFd target(::openat(folder_.get(), name_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!target) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kDestinationIsNoPlainFile);
  const auto earlier_size = static_cast<std::uint64_t>(st.st_size);

  auto dir = temp_dir_->path();
  if (!dir) return std::unexpected(dir.error());
  TempFile backup_file(*dir / temp_file_name(next_temp_number(), "-earlier"));
  UniqueFd backup(::open(backup_file.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!backup) return std::unexpected(os_error_text(errno));
  if (auto copied = copy_bytes(target.get(), backup.get(), earlier_size); !copied)
    return std::unexpected(os_error_text(copied.error()));
  if (cancelled && cancelled()) return std::unexpected(kCancelled);

  if (size > earlier_size) {
    if (int e = ::posix_fallocate(target.get(), 0, static_cast<off_t>(size)); e != 0) {
      (void)::ftruncate(target.get(), static_cast<off_t>(earlier_size));
      return std::unexpected(os_error_text(e));
    }
  }
  auto written = copy_bytes(partial_fd, target.get(), size);
  if (written && ::ftruncate(target.get(), static_cast<off_t>(size)) != 0)
    written = std::unexpected(errno);
  if (written && ::fsync(target.get()) != 0) written = std::unexpected(errno);
  if (!written) {
    (void)copy_bytes(backup.get(), target.get(), earlier_size);
    (void)::ftruncate(target.get(), static_cast<off_t>(earlier_size));
    (void)::fsync(target.get());
    return std::unexpected(os_error_text(written.error()));
  }
  if ((st.st_mode & 07000) != 0) (void)::fchmod(target.get(), st.st_mode & 0777);
  return size;
}

}  // namespace zelvo::core
