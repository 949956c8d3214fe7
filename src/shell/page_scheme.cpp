/*
 * Answers the web view's requests for the page's scheme from files embedded in the program.
 * register_page_scheme hands WebKit the serve callback together with a boxed copy of the policy;
 * serve then finds the file by path, decompresses it and finishes the request with its headers.
 * Files are decompressed anew for each request, and failures finish with a plain status and an
 * empty body.
 */
#include "shell/page_scheme.hpp"

#include <optional>
#include <string_view>

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include "shell/embedded_page.hpp"
#include "shell/glib_ptr.hpp"

namespace zelvo::shell {
namespace {

struct PageSchemeData {
  std::string policy;
};

const EmbeddedFile* find_file(std::string_view path) {
  for (const EmbeddedFile& file : embedded_page()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// Returns a new reference that the caller must release, or nullopt when the data doesn't
// decompress to exactly file.size bytes.
std::optional<GBytes*> decompress(const EmbeddedFile& file) {
  // g_malloc(0) returns NULL, so an empty file still gets a one-byte buffer.
  auto* bytes = static_cast<uint8_t*>(g_malloc(file.size > 0 ? file.size : 1));
  std::size_t size = file.size;
  // `size` goes in as the buffer's capacity and comes out as the number of bytes written. Longer
  // output makes the decoder fail; shorter output succeeds and is caught only by the size
  // comparison.
  if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size, bytes) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.size) {
    g_free(bytes);
    return std::nullopt;
  }
  // The GBytes takes over the buffer and frees it with g_free, which is why it must come from
  // g_malloc.
  return g_bytes_new_take(bytes, size);
}

const char* content_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void finish_with_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const PageSchemeData*>(user_data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file =
      uri.starts_with(std::string(kPageOrigin) + "/") ? find_file(path) : nullptr;
  if (file == nullptr) {
    finish_with_status(request, SOUP_STATUS_NOT_FOUND, "Not Found");
    return;
  }
  std::optional<GBytes*> body = decompress(*file);
  if (!body) {
    finish_with_status(request, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Internal Server Error");
    return;
  }
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(*body));
  // The stream keeps its own reference to the bytes, so they live until WebKit has finished
  // reading.
  g_bytes_unref(*body);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->size)));
  webkit_uri_scheme_response_set_status(response.get(), SOUP_STATUS_OK, "OK");
  const char* content_type = content_type_of(path);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // The policy governs a document and what it loads, so scripts and styles go out without it.
  if (path.ends_with(".html")) {
    soup_message_headers_replace(headers, "Content-Security-Policy", data->policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::string policy) {
  // WebKit keeps the box for as long as the scheme is registered and releases it through
  // free_boxed, so serve can read the policy on every request.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve,
                                         box(PageSchemeData{std::move(policy)}),
                                         free_boxed<PageSchemeData>);
}

}  // namespace zelvo::shell
