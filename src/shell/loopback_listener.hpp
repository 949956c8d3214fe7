#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "shell/glib_ptr.hpp"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace zelvo::shell {

// The accept loop of the local-file origin on 127.0.0.1, owned here rather than by libsoup:
// any local process can connect, and libsoup stops listening for good after one failed accept.
// Accepted connections are handed to `server`. At most `max_connections` are kept: one more
// displaces the one idle the longest, or is closed when every connection is busy. A connection
// with no request in progress is closed after `idle_timeout_ms`. When the process runs out of
// descriptors, fewer connections are kept for a while, so that the commands (which need
// descriptors for ffmpeg) keep working, and accepting pauses briefly and resumes. Runs in the
// thread-default main context of the thread that starts it, which must also be the server's.
class LoopbackListener {
 public:
  struct Limits {
    std::size_t max_connections = 64;  // the web view opens a handful per origin
    unsigned idle_timeout_ms = 5000;
  };

  static std::expected<std::unique_ptr<LoopbackListener>, std::string> start(SoupServer* server,
                                                                             Limits limits);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 private:
  struct Connection {
    std::string peer;   // "ADDRESS:PORT": tells which connection a request came on
    gint64 idle_since;  // monotonic µs
    int requests = 0;   // requests read and not yet answered
    bool closing = false;
  };

  LoopbackListener(SoupServer* server, Limits limits)
      : server_(server), limits_(limits), cap_(limits.max_connections) {}
  void watch_listening_socket();
  void accept_pending();
  void adopt(int fd);
  std::size_t open_connections() const;
  void shrink_to_fit_descriptors();
  bool displace_longest_idle();
  static void close_connection(GSocketConnection* stream, Connection& connection);
  void sweep_idle();
  void pause_accepting();
  Connection* connection_of(SoupServerMessage* message);

  static gboolean on_listening_readable(gint fd, GIOCondition, gpointer self);
  static gboolean on_resume(gpointer self);
  static gboolean on_sweep(gpointer self);
  static void on_stream_gone(gpointer self, GObject* stream);
  static void on_request_read(SoupServer*, SoupServerMessage*, gpointer self);
  static void on_request_done(SoupServer*, SoupServerMessage*, gpointer self);

  SoupServer* server_;
  Limits limits_;
  // The connections kept at most right now: lowered when descriptors run out, so that the
  // commands keep some, and raised back by one a second.
  std::size_t cap_;
  int listen_fd_ = -1;
  int port_ = 0;
  GMainContextPtr context_;
  GSource* accept_source_ = nullptr;
  GSource* resume_source_ = nullptr;
  GSource* sweep_source_ = nullptr;
  gulong read_handler_ = 0;
  gulong finished_handler_ = 0;
  gulong aborted_handler_ = 0;
  // Not owned: libsoup holds each stream, and we are told when it lets go.
  std::map<GSocketConnection*, Connection> connections_;
};

}  // namespace zelvo::shell
