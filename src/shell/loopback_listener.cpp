#include "shell/loopback_listener.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <libsoup/soup.h>

#include "shell/glib_ptr.hpp"

namespace zelvo::shell {
namespace {

// Accepting stops for this long when descriptors run out, so that closing connections
// (ours, idle, or the peers') can free some; the pending connections wait in the backlog.
constexpr unsigned kResumeAfterMs = 100;
constexpr unsigned kSweepEveryMs = 1000;
// Accepted per wake-up: connections displaced by the last batch get to close first.
constexpr int kAcceptBatch = 32;
// Left free for everything else when descriptors run out: a probe's ffmpeg needs six.
constexpr std::size_t kSpareDescriptors = 16;

// Marks a message whose request was read, so that only those are counted as answered.
GQuark counted_quark() {
  static const GQuark quark = g_quark_from_static_string("zelvo-counted-request");
  return quark;
}

// "ADDRESS:PORT": loopback peers may use any 127.x.y.z source address.
std::string peer_of(GSocketAddress* address) {
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  GCharPtr host(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
  return std::string(host.get()) + ":" + std::to_string(g_inet_socket_address_get_port(inet));
}

GSource* attach(GSource* source, GMainContext* context, GSourceFunc callback, gpointer data) {
  g_source_set_callback(source, callback, data, nullptr);
  g_source_attach(source, context);
  return source;
}

void destroy(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::start(
    SoupServer* server, Limits limits) {
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener(server, limits));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("local file server: ") + std::strerror(errno));
  listener->listen_fd_ = fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(std::string("local file server: ") + std::strerror(errno));
  }
  listener->port_ = ntohs(address.sin_port);
  listener->context_.reset(g_main_context_ref_thread_default());

  LoopbackListener* self = listener.get();
  self->read_handler_ = g_signal_connect(server, "request-read", G_CALLBACK(on_request_read), self);
  self->finished_handler_ =
      g_signal_connect(server, "request-finished", G_CALLBACK(on_request_done), self);
  self->aborted_handler_ =
      g_signal_connect(server, "request-aborted", G_CALLBACK(on_request_done), self);
  self->sweep_source_ =
      attach(g_timeout_source_new(kSweepEveryMs), self->context_.get(), on_sweep, self);
  self->watch_listening_socket();
  return listener;
}

LoopbackListener::~LoopbackListener() {
  destroy(accept_source_);
  destroy(resume_source_);
  destroy(sweep_source_);
  for (auto& [stream, connection] : connections_)
    g_object_weak_unref(G_OBJECT(stream), on_stream_gone, this);
  if (read_handler_ != 0) g_signal_handler_disconnect(server_, read_handler_);
  if (finished_handler_ != 0) g_signal_handler_disconnect(server_, finished_handler_);
  if (aborted_handler_ != 0) g_signal_handler_disconnect(server_, aborted_handler_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

void LoopbackListener::watch_listening_socket() {
  accept_source_ = g_unix_fd_source_new(listen_fd_, G_IO_IN);
  attach(accept_source_, context_.get(), G_SOURCE_FUNC(on_listening_readable), this);
}

gboolean LoopbackListener::on_listening_readable(gint, GIOCondition, gpointer self) {
  static_cast<LoopbackListener*>(self)->accept_pending();
  return G_SOURCE_CONTINUE;
}

void LoopbackListener::accept_pending() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      adopt(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // nothing more pending
    // Out of descriptors or memory, or anything else: a pending connection keeps the socket
    // readable, so waiting for the next wake-up would spin. Free what is idle and wait a bit.
    if (errno == EMFILE || errno == ENFILE) shrink_to_fit_descriptors();
    pause_accepting();
    return;
  }
}

void LoopbackListener::pause_accepting() {
  if (resume_source_ != nullptr) return;
  destroy(accept_source_);
  resume_source_ = attach(g_timeout_source_new(kResumeAfterMs), context_.get(), on_resume, this);
}

gboolean LoopbackListener::on_resume(gpointer data) {
  auto* self = static_cast<LoopbackListener*>(data);
  g_source_unref(self->resume_source_);
  self->resume_source_ = nullptr;
  self->watch_listening_socket();
  return G_SOURCE_REMOVE;
}

std::size_t LoopbackListener::open_connections() const {
  std::size_t open = 0;
  for (const auto& [stream, connection] : connections_) open += connection.closing ? 0 : 1;
  return open;
}

void LoopbackListener::shrink_to_fit_descriptors() {
  // Connections still closing hold their descriptors for a moment yet: they count here, so
  // that the failures of one burst do not shrink the cap again and again.
  const std::size_t held = connections_.size();
  cap_ = std::min(cap_, held > kSpareDescriptors ? held - kSpareDescriptors : 1);
  for (std::size_t open = open_connections(); open > cap_ && displace_longest_idle(); --open) {
  }
}

void LoopbackListener::adopt(int fd) {
  if (open_connections() >= cap_ && !displace_longest_idle()) {
    close(fd);  // every connection is busy serving the page: this one waits its turn elsewhere
    return;
  }
  GErrorSlot error;
  GObjectPtr<GSocket> socket(g_socket_new_from_fd(fd, error.out()));
  if (!socket) {
    close(fd);
    return;
  }
  GObjectPtr<GSocketConnection> stream(g_socket_connection_factory_create_connection(socket.get()));
  GObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket.get(), nullptr));
  GObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(socket.get(), nullptr));
  if (!local || !remote) return;  // the peer is already gone; the socket closes with `stream`
  connections_[stream.get()] = Connection{peer_of(remote.get()), g_get_monotonic_time()};
  g_object_weak_ref(G_OBJECT(stream.get()), on_stream_gone, this);
  GErrorSlot refused;
  soup_server_accept_iostream(server_, G_IO_STREAM(stream.get()), local.get(), remote.get(),
                              refused.out());
  // libsoup now holds the stream; if it refused it, dropping ours closes it and forgets it.
}

void LoopbackListener::on_stream_gone(gpointer self, GObject* stream) {
  static_cast<LoopbackListener*>(self)->connections_.erase(
      reinterpret_cast<GSocketConnection*>(stream));
}

bool LoopbackListener::displace_longest_idle() {
  auto oldest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Connection& connection = it->second;
    if (connection.closing || connection.requests > 0) continue;
    if (oldest == connections_.end() || connection.idle_since < oldest->second.idle_since)
      oldest = it;
  }
  if (oldest == connections_.end()) return false;
  close_connection(oldest->first, oldest->second);
  return true;
}

void LoopbackListener::close_connection(GSocketConnection* stream, Connection& connection) {
  // Shutting down (not closing) the socket: libsoup, which owns it, reads the end of the
  // stream, drops the connection and closes the descriptor itself.
  connection.closing = true;
  g_socket_shutdown(g_socket_connection_get_socket(stream), TRUE, TRUE, nullptr);
}

gboolean LoopbackListener::on_sweep(gpointer self) {
  static_cast<LoopbackListener*>(self)->sweep_idle();
  return G_SOURCE_CONTINUE;
}

void LoopbackListener::sweep_idle() {
  if (cap_ < limits_.max_connections) ++cap_;
  const gint64 cutoff =
      g_get_monotonic_time() - static_cast<gint64>(limits_.idle_timeout_ms) * 1000;
  for (auto& [stream, connection] : connections_) {
    if (!connection.closing && connection.requests == 0 && connection.idle_since < cutoff)
      close_connection(stream, connection);
  }
}

LoopbackListener::Connection* LoopbackListener::connection_of(SoupServerMessage* message) {
  const std::string peer = peer_of(soup_server_message_get_remote_address(message));
  for (auto& [stream, connection] : connections_) {
    if (connection.peer == peer) return &connection;
  }
  return nullptr;
}

void LoopbackListener::on_request_read(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<LoopbackListener*>(data);
  if (Connection* connection = self->connection_of(message)) {
    ++connection->requests;
    g_object_set_qdata(G_OBJECT(message), counted_quark(), GINT_TO_POINTER(1));
  }
}

void LoopbackListener::on_request_done(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<LoopbackListener*>(data);
  if (g_object_steal_qdata(G_OBJECT(message), counted_quark()) == nullptr) return;
  if (Connection* connection = self->connection_of(message)) {
    if (connection->requests > 0) --connection->requests;
    connection->idle_since = g_get_monotonic_time();
  }
}

}  // namespace zelvo::shell
