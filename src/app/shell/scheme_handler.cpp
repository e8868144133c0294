/*
 * Answers the web view's requests for the page from the asset provider. register_page_scheme gives
 * WebKit the provider's address as callback data; serve gets it back with each request, looks up
 * the path and finishes the request once, with either a not-found error or a 200 response.
 */
#include "app/shell/scheme_handler.hpp"

#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "app/shell_config.hpp"

namespace kelp::app::shell {
namespace {

void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& provider = *static_cast<const AssetProvider*>(data);
  // Only our one host: kelp://other/ is not the page.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !on_page_origin(uri)) {
    fail(request, "not found");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = provider.serve(path != nullptr ? path : "");
  if (!answer) {
    fail(request, "not found");
    return;
  }
  // The body moves to the heap because the stream may be read after serve has returned. GBytes
  // points into this string without copying it and deletes it when the last reference goes.
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only our own references; the request keeps what it still has to read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const AssetProvider& provider) {
  const std::string scheme(page_scheme);
  // The const is cast away only to fit gpointer, and serve casts it back. With a null destroy
  // notify, the provider stays with its owner.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<AssetProvider*>(&provider),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kelp::app::shell
