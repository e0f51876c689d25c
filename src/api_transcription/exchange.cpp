/*
 * Sends one request and folds whatever happens into an Exchange, so that callers test its fields
 * in order instead of handling client errors themselves. The key is checked first, then the client
 * sends, and a body that arrived whole is turned into valid UTF-8 through the charset in its
 * Content-Type. Client errors become text with the URL redacted, while removing the key from a
 * message is left to the caller through without_key. The overload that takes timings makes a
 * client for a single request; the other lets several requests share one.
 */
#include "api_transcription/exchange.hpp"

#include <iconv.h>

#include <cerrno>
#include <cctype>

#include "utils/text.hpp"
#include "utils/url.hpp"

namespace murvelle::api_transcription::detail {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Walks the parameters after each semicolon and takes the first named charset, in any letter case.
// For text/plain; charset="ISO-8859-1" it returns ISO-8859-1 without the quotes.
std::optional<std::string> charset_of(std::string_view content_type) {
  for (size_t at = content_type.find(';'); at != std::string_view::npos; at = content_type.find(';', at + 1)) {
    std::string_view param = content_type.substr(at + 1);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || lower(param.substr(0, eq)) != "charset") continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// Closes the converter on every way out of convert(); the value -1 marks a failed open and must
// not be closed.
struct IconvHandle {
  iconv_t cd;
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

// Returns nothing when iconv does not know the charset, which lets decode_body fall back to
// reading the bytes as UTF-8.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  IconvHandle h{iconv_open("UTF-8", charset.c_str())};
  if (h.cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[4096];
  // Each round fills at most one buffer. E2BIG only says that the buffer is full: iconv has moved
  // `in` forward, so the next round continues from there.
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    size_t r = iconv(h.cd, &in, &in_left, &o, &o_left);
    // Output written before an error is valid and is kept, so it is appended before the result is
    // looked at.
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte that does not decode: one replacement character, then go on after it.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      // Puts the converter back in its initial shift state, so that a stateful charset does not
      // carry a broken sequence into the next bytes.
      iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

}  // namespace

Result<http::Client> make_client(const RequestOptions& timings) {
  http::ClientOptions options;
  options.connect_timeout = timings.connect_timeout;
  options.total_timeout = timings.total_timeout;
  options.idle_timeout = timings.idle_timeout;
  options.max_body_bytes = timings.max_reply_bytes;
  options.ca_file = timings.ca_file;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(error_text(client.error()));
  return std::move(*client);
}

Exchange exchange(http::Client& client, const http::Request& request, std::string_view api_key) {
  Exchange out;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and be
  // refused as a control byte.
  for (unsigned char c : api_key)
    if (c < 0x20 || c == 0x7F) {
      out.send_error = error_text(http::Error{http::kBuilder, request.url, "builder error", {"failed to parse header value"}, false});
      return out;
    }
  auto response = client.send(request);
  if (!response) {
    out.send_error = error_text(response.error());
    return out;
  }
  out.status = response->status;
  // The status is already set here, so a caller that looked at success() alone would take a broken
  // reply for an empty one.
  if (response->body_error) {
    out.body_error = error_text(*response->body_error);
    return out;
  }
  out.body = decode_body(response->body, response->header("content-type"));
  return out;
}

Exchange exchange(const RequestOptions& timings, const http::Request& request, std::string_view api_key) {
  auto client = make_client(timings);
  if (!client) {
    Exchange out;
    out.send_error = client.error();
    return out;
  }
  return exchange(*client, request, api_key);
}

std::string error_text(const http::Error& error) {
  std::string out = error.message;
  if (error.url) out += " for url (" + utils::redact_url(*error.url) + ")";
  for (const auto& cause : error.causes) out += ": " + cause;
  return out;
}

std::string decode_body(std::string_view bytes, std::optional<std::string> content_type) {
  if (content_type)
    if (auto charset = charset_of(*content_type)) {
      // The lowered name serves only the comparison; iconv gets the spelling the service sent.
      const std::string name = lower(*charset);
      if (name != "utf-8" && name != "utf8")
        if (auto text = convert(bytes, *charset)) return utils::repair_utf8(*text);
    }
  return utils::repair_utf8(bytes);
}

std::string without_key(std::string text, std::string_view key) {
  // A very short "key" would match ordinary words of a message; real keys are long.
  if (utils::trim_unicode(key).size() < 8) return text;
  constexpr std::string_view kMark = "<redacted>";
  // The search resumes after the mark, so the inserted text is never searched itself. The length
  // test above also rules out an empty key, which would match everywhere and keep this loop from
  // ending.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kMark.size()))
    text.replace(at, key.size(), kMark);
  return text;
}

std::string shown_url(std::string_view url) { return url.empty() ? std::string() : utils::redact_url(url); }

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode(text)); }

}  // namespace murvelle::api_transcription::detail
