#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace zelvo::core {

// The room on each file system that the running exports have claimed for their files: an
// export that keeps frames or parts on disk reserves their size first, so that exports at the
// same time do not each count the same free space as their own.
class DiskRoom {
 public:
  // Room claimed on one file system, given back when it goes.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : room_(std::exchange(other.room_, nullptr)),
          device_(other.device_),
          bytes_(other.bytes_) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this == &other) return *this;
      if (room_ != nullptr) room_->release(device_, bytes_);
      room_ = std::exchange(other.room_, nullptr);
      device_ = other.device_;
      bytes_ = other.bytes_;
      return *this;
    }
    ~Reservation();

   private:
    friend class DiskRoom;
    Reservation(DiskRoom& room, dev_t device, std::uint64_t bytes)
        : room_(&room), device_(device), bytes_(bytes) {}
    DiskRoom* room_;
    dev_t device_;
    std::uint64_t bytes_;
  };

  // Claims `bytes` on the file system of `dir` when its free space, less what the others have
  // claimed there, holds them; nothing when it does not or cannot be asked.
  std::optional<Reservation> reserve(const std::filesystem::path& dir, std::uint64_t bytes);

 private:
  void release(dev_t device, std::uint64_t bytes);

  std::mutex mutex_;
  std::map<dev_t, std::uint64_t> claimed_;
};

}  // namespace zelvo::core
