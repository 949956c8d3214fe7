#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/process/unique_fd.hpp"

namespace zelvo::core {

// A read or write that failed, or a file that ended too soon; its text is what the user sees.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a file front to back through one fixed buffer, so files of any size cost the same memory.
class FileReader {
 public:
  explicit FileReader(const std::filesystem::path& path);

  // Exactly `n` bytes, or FileError when the file ends first.
  std::string read(std::size_t n);
  std::uint8_t u8();
  // Hands the next `n` bytes to `sink` in pieces of at most one buffer.
  template <typename Sink>
  void pass(std::size_t n, Sink&& sink) {
    while (n > 0) {
      if (begin_ == end_) fill();
      std::size_t piece = std::min(n, end_ - begin_);
      sink(std::string_view(buffer_ + begin_, piece));
      begin_ += piece;
      n -= piece;
    }
  }

 private:
  void fill();  // FileError at the end of the file

  UniqueFd fd_;
  char buffer_[65536];
  std::size_t begin_ = 0, end_ = 0;
};

// Writes a file through one buffer; every failure is a FileError with the system's text.
class FileWriter {
 public:
  explicit FileWriter(const std::filesystem::path& path);  // created or truncated
  ~FileWriter() = default;

  void write(std::string_view bytes);
  void u8(std::uint8_t byte) { write(std::string_view(reinterpret_cast<char*>(&byte), 1)); }
  std::uint64_t position() const { return written_ + used_; }
  // Replaces bytes already written, at `offset`.
  void overwrite(std::uint64_t offset, std::string_view bytes);
  void flush();

 private:
  UniqueFd fd_;
  char buffer_[65536];
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace zelvo::core
