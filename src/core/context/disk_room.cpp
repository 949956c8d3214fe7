/*
 * Counts claimed bytes per device number: reserve() adds to the count and a Reservation's end
 * subtracts through release(), both under one mutex.
 */
#include "core/context/disk_room.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace zelvo::core {

DiskRoom::Reservation::~Reservation() {
  if (room_ != nullptr) room_->release(device_, bytes_);
}

std::optional<DiskRoom::Reservation> DiskRoom::reserve(const std::filesystem::path& dir,
                                                       std::uint64_t bytes) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  std::error_code error;
  const auto space = std::filesystem::space(dir, error);
  if (error) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::uint64_t& claimed = claimed_[st.st_dev];
  // The first test keeps the unsigned subtraction from wrapping. With 100 available and 70
  // claimed, a request for 40 is refused, since 30 < 40.
  if (space.available < claimed || space.available - claimed < bytes) return std::nullopt;
  claimed += bytes;
  return Reservation(*this, st.st_dev, bytes);
}

void DiskRoom::release(dev_t device, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = claimed_.find(device);
  if (it == claimed_.end()) return;
  // Capped so the unsigned count stops at zero.
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) claimed_.erase(it);
}

}  // namespace zelvo::core
