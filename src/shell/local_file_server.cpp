#include "shell/local_file_server.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <utility>

#include <libsoup/soup.h>

#include "shell/byte_range.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/loopback_listener.hpp"

namespace zelvo::shell {
namespace {

// Responses are written in pieces of this size: a video never sits in memory whole.
constexpr std::size_t kChunkSize = 64 * 1024;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The part of a file still to be sent for one response.
struct FileStream {
  UniqueFd fd;
  std::uint64_t next;
  std::uint64_t end;  // one past the last byte
};

std::string random_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

// Every answer, error or file: never cached, never sniffed into another type, and never a
// document that could run script in this origin, whatever the user's file holds.
void set_status(SoupServerMessage* message, guint status) {
  soup_server_message_set_status(message, status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Content-Security-Policy", "sandbox");
}

// Opens the chosen file itself: the path must still name, without a symbolic link at its end,
// the very regular file that was chosen. Never blocks: a FIFO put in its place opens at once
// and is then refused.
std::expected<std::pair<UniqueFd, std::uint64_t>, guint> open_pinned(const PinnedFile& file) {
  UniqueFd fd(open(file.resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? SOUP_STATUS_NOT_FOUND
                                                               : SOUP_STATUS_FORBIDDEN);
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != file.device ||
      info.st_ino != file.inode) {
    return std::unexpected(SOUP_STATUS_FORBIDDEN);
  }
  return std::pair<UniqueFd, std::uint64_t>(std::move(fd),
                                            static_cast<std::uint64_t>(info.st_size));
}

// Appends the next chunk of the file, or completes the body once it is all out.
void append_next_chunk(SoupServerMessage* message, FileStream& stream) {
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  if (stream.next >= stream.end) {
    soup_message_body_complete(body);
    return;
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, stream.end - stream.next));
  auto* buffer = static_cast<char*>(g_malloc(want));
  ssize_t got;
  do {
    got = pread(stream.fd.get(), buffer, want, static_cast<off_t>(stream.next));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // The file shrank or failed under us: end the body short; the client sees a cut response.
    g_free(buffer);
    stream.next = stream.end;
    soup_message_body_complete(body);
    return;
  }
  stream.next += static_cast<std::uint64_t>(got);
  soup_message_body_append(body, SOUP_MEMORY_TAKE, buffer, static_cast<gsize>(got));
}

// The media loader goes by the type: name the ones the page plays or shows.
std::string content_type_of(const std::string& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},   {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"avi", "video/x-msvideo"},
      {"mpg", "video/mpeg"},       {"mpeg", "video/mpeg"}, {"ts", "video/mp2t"},
      {"mts", "video/mp2t"},       {"m2ts", "video/mp2t"}, {"flv", "video/x-flv"},
      {"3gp", "video/3gpp"},       {"gif", "image/gif"},   {"png", "image/png"},
      {"apng", "image/apng"},
  };
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
    for (const auto& [known, type] : kTypes) {
      if (extension == known) return std::string(type);
    }
  }
  // Anything else (an .html or .svg among them) is opaque bytes, never a document.
  return "application/octet-stream";
}

}  // namespace

struct LocalFileRequest {
  static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                     gpointer user_data) {
    const auto* server = static_cast<const LocalFileServer*>(user_data);
    SoupMessageHeaders* response_headers = soup_server_message_get_response_headers(message);
    // Only the web view's own requests: a page elsewhere that renames a host to 127.0.0.1
    // (DNS rebinding) still sends its own name.
    const char* host =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Host");
    if (host == nullptr || server->host_ != host) {
      set_status(message, SOUP_STATUS_FORBIDDEN);
      return;
    }
    const std::string_view method = soup_server_message_get_method(message);
    const bool head = method == SOUP_METHOD_HEAD;
    if (method != SOUP_METHOD_GET && !head) {
      set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
      soup_message_headers_replace(response_headers, "Allow", "GET, HEAD");
      return;
    }

    // URLs are "/TOKEN/" + the percent-encoded absolute path; libsoup hands over the path
    // already decoded, so what follows the token is the file path itself.
    const std::string_view decoded = g_uri_get_path(soup_server_message_get_uri(message));
    const std::string prefix = "/" + server->token_;
    if (!decoded.starts_with(prefix + "//")) {
      set_status(message, SOUP_STATUS_NOT_FOUND);
      return;
    }
    const std::string path(decoded.substr(prefix.size() + 1));
    const std::optional<PinnedFile> chosen = server->chosen_.pinned(path);
    if (!chosen) {
      set_status(message, SOUP_STATUS_FORBIDDEN);
      return;
    }
    auto opened = open_pinned(*chosen);
    if (!opened) {
      set_status(message, opened.error());
      return;
    }
    UniqueFd fd = std::move(opened->first);
    const std::uint64_t size = opened->second;

    soup_message_headers_replace(response_headers, "Accept-Ranges", "bytes");
    const char* range_header =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Range");
    RangeRequest range =
        range_header ? parse_range_header(range_header, size) : RangeRequest{WholeFile{}};
    if (std::holds_alternative<Unsatisfiable>(range)) {
      set_status(message, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
      soup_message_headers_replace(response_headers, "Content-Range",
                                   ("bytes */" + std::to_string(size)).c_str());
      return;
    }

    std::uint64_t first = 0;
    std::uint64_t end = size;
    if (const auto* part = std::get_if<ByteRange>(&range)) {
      first = part->first;
      end = part->last + 1;
      set_status(message, SOUP_STATUS_PARTIAL_CONTENT);
      soup_message_headers_set_content_range(response_headers, static_cast<goffset>(first),
                                             static_cast<goffset>(part->last),
                                             static_cast<goffset>(size));
    } else {
      set_status(message, SOUP_STATUS_OK);
    }
    soup_message_headers_set_content_type(response_headers, content_type_of(path).c_str(), nullptr);
    soup_message_headers_set_content_length(response_headers, static_cast<goffset>(end - first));
    if (head) return;

    SoupMessageBody* body = soup_server_message_get_response_body(message);
    soup_message_body_set_accumulate(body, FALSE);
    auto* stream = static_cast<FileStream*>(box(FileStream{std::move(fd), first, end}));
    g_object_set_data_full(G_OBJECT(message), "zelvo-file-stream", stream, free_boxed<FileStream>);
    g_signal_connect(message, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* msg, gpointer data) {
                       append_next_chunk(msg, *static_cast<FileStream*>(data));
                     }),
                     stream);
    append_next_chunk(message, *stream);
  }
};

LocalFileServer::LocalFileServer(const ChosenFiles& chosen)
    : chosen_(chosen), token_(random_token()) {}

std::expected<std::unique_ptr<LocalFileServer>, std::string> LocalFileServer::start(
    const ChosenFiles& chosen) {
  std::unique_ptr<LocalFileServer> server;
  try {
    server.reset(new LocalFileServer(chosen));
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
  std::promise<std::expected<int, std::string>> started;
  std::future<std::expected<int, std::string>> port = started.get_future();
  server->context_.reset(g_main_context_new());
  server->loop_.reset(g_main_loop_new(server->context_.get(), FALSE));
  server->thread_ = std::thread([&started, self = server.get()] { self->serve_thread(started); });
  std::expected<int, std::string> result = port.get();
  if (!result) return std::unexpected(result.error());
  server->origin_ = "http://" + server->host_;
  return server;
}

void LocalFileServer::serve_thread(std::promise<std::expected<int, std::string>>& started) {
  g_main_context_push_thread_default(context_.get());
  {
    GObjectPtr<SoupServer> server(soup_server_new("server-header", nullptr, nullptr));
    soup_server_add_handler(server.get(), nullptr, &LocalFileRequest::handle, this, nullptr);
    auto listener = LoopbackListener::start(server.get(), LoopbackListener::Limits{});
    if (!listener) {
      started.set_value(std::unexpected(listener.error()));
      g_main_context_pop_thread_default(context_.get());
      return;
    }
    host_ = "127.0.0.1:" + std::to_string((*listener)->port());
    started.set_value((*listener)->port());
    g_main_loop_run(loop_.get());
    listener->reset();
    soup_server_disconnect(server.get());
  }
  g_main_context_pop_thread_default(context_.get());
}

LocalFileServer::~LocalFileServer() {
  if (thread_.joinable()) {
    // Quit from inside the loop: a quit sent before g_main_loop_run starts would be lost.
    g_main_context_invoke(
        context_.get(),
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_.get());
    thread_.join();
  }
}

}  // namespace zelvo::shell
