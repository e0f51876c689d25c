#pragma once
// What every batch request shares: its own client with the connect, inactivity, total time
// and reply size limits,
// the send with the key checked first, the body decoded by its character set, and texts
// that never carry the key.
#include <optional>
#include <string>
#include <string_view>

#include "api_transcription/api_transcription.hpp"
#include "platform/http_client.hpp"

namespace murvelle::api_transcription::detail {

namespace http = platform::http;

struct Exchange {
  std::optional<std::string> send_error;  // no response: the client's error text
  std::optional<std::string> body_error;  // the head came, the body did not
  int status = 0;
  std::string body;  // UTF-8
  bool success() const { return status >= 200 && status <= 299; }
};

Result<http::Client> make_client(const RequestOptions& timings);
// `api_key` is checked before anything is sent: a control byte in it would split or end
// the header it goes into.
Exchange exchange(http::Client& client, const http::Request& request, std::string_view api_key);
Exchange exchange(const RequestOptions& timings, const http::Request& request, std::string_view api_key);

// "message for url (redacted): cause: cause".
std::string error_text(const http::Error& error);
// The body as UTF-8: the charset that the Content-Type names, UTF-8 when it names none or
// one unknown here; undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes, std::optional<std::string> content_type);
// Every occurrence of a key (8 bytes or more) replaced, for texts that reach logs and messages.
std::string without_key(std::string text, std::string_view key);
// An endpoint as log lines show it: empty stays empty.
std::string shown_url(std::string_view url);
// Transcript text trimmed of Unicode white space.
std::string trimmed(std::string_view text);

}  // namespace murvelle::api_transcription::detail
