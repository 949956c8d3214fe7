#pragma once

#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>

#include "shell/chosen_files.hpp"
#include "shell/glib_ptr.hpp"

typedef struct _SoupServer SoupServer;

namespace zelvo::shell {

// The local-file origin: a loopback HTTP server on its own thread that serves, by GET and
// HEAD with byte ranges, only the files in `chosen`, each only while its path still names the
// file that was chosen. URLs have the form
// ORIGIN/TOKEN/PERCENT-ENCODED-PATH with a random per-process token.
class LocalFileServer {
 public:
  static std::expected<std::unique_ptr<LocalFileServer>, std::string> start(
      const ChosenFiles& chosen);
  ~LocalFileServer();
  LocalFileServer(const LocalFileServer&) = delete;
  LocalFileServer& operator=(const LocalFileServer&) = delete;

  const std::string& origin() const { return origin_; }  // "http://127.0.0.1:PORT"
  const std::string& token() const { return token_; }

 private:
  explicit LocalFileServer(const ChosenFiles& chosen);
  void serve_thread(std::promise<std::expected<int, std::string>>& started);

  const ChosenFiles& chosen_;
  std::string token_;
  std::string host_;  // "127.0.0.1:PORT", the one Host a request may name
  std::string origin_;
  GMainContextPtr context_;
  GMainLoopPtr loop_;
  std::thread thread_;

  friend struct LocalFileRequest;
};

}  // namespace zelvo::shell
