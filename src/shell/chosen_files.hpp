#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::shell {

// How the user chose a file: as a video to read, or as the destination of an export.
enum class Choice { opened, saved };  // opened: open dialog or drop; saved: save dialog

// One chosen file as it was when it was chosen (or, for an export, when it was written): the
// local-file origin serves that very file and no other that later takes its path.
struct PinnedFile {
  std::string resolved;  // the path with every symbolic link resolved
  dev_t device;
  ino_t inode;
};

// The files the user chose (open dialog, save dialog, drop): the only paths the commands may
// read or write and the only files the local-file origin serves. Keyed by the exact path the
// page was given. Filled on the main thread, read on the server's thread.
class ChosenFiles {
 public:
  // Records the choice; a file that exists now is pinned now. A save destination is pinned
  // only once an export has written it (`pin`). Videos opened before and no longer shown are
  // forgotten with their pins, so that drop after drop holds no more descriptors: what stays
  // is the video shown (`shown`), the ones of this choice and the files that exports wrote.
  void add(const std::vector<std::string>& paths, Choice how);
  void add(const std::string& path, Choice how) { add(std::vector<std::string>{path}, how); }
  // Pins a chosen path to the file it names now, e.g. an export just written.
  void pin(const std::string& path);
  // The page now shows this opened video: it stays chosen when other videos are opened.
  void shown(const std::string& path);

  bool chosen(const std::string& path, Choice how) const;
  // The save destination an export wrote and pinned (`pin`): the only file the reveal shows.
  std::optional<PinnedFile> written(const std::string& path) const;
  std::optional<PinnedFile> pinned(const std::string& path) const;

 private:
  // A descriptor that only refers to the file (O_PATH): while it is open, the file's inode
  // number cannot pass to another file, even when the chosen one is deleted.
  class Hold {
   public:
    explicit Hold(int fd = -1) : fd_(fd) {}
    Hold(Hold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();
    int fd() const { return fd_; }

   private:
    int fd_;
  };
  struct Entry {
    bool opened = false;
    bool saved = false;
    std::optional<PinnedFile> file;
    Hold hold;
  };
  static std::optional<std::pair<PinnedFile, Hold>> identify(const std::string& path);
  static void set_pin(Entry& entry, std::optional<std::pair<PinnedFile, Hold>> pin);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::string shown_;
};

}  // namespace zelvo::shell
