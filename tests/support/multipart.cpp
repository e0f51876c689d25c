/*
 * Takes a multipart/form-data body apart in one forward pass, copying the pieces into the result.
 * parse_form_data gets the boundary from the content type through parameter, which also reads each
 * part's name and filename, then alternates between header lines and data, with `at` marking the
 * first byte not yet read. The layout is read strictly: the first fault ends the parse with no
 * partial result, and text before the first boundary is refused.
 */
#include "support/multipart.hpp"

#include <cctype>

namespace murvelle::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative value, which a plain char above 0x7F can be, so it
  // goes through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `param` in a header such as `form-data; name="file"; filename="a.wav"`.
std::optional<std::string> parameter(std::string_view header, std::string_view param) {
  constexpr auto npos = std::string_view::npos;
  size_t i = header.find(';');
  while (i != npos && i < header.size()) {
    ++i;
    const size_t eq = header.find('=', i);
    if (eq == npos) return std::nullopt;
    const std::string key = lower(trim(header.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      // A quoted value runs to the next unescaped quote, so `name="a;b"` gives `a;b`: the
      // semicolon inside is not taken for a separator.
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      i = header.find(';', i);
    } else {
      const size_t semi = header.find(';', i);
      value = std::string(trim(header.substr(i, semi == npos ? npos : semi - i)));
      // At the last parameter semi is npos, which ends the loop.
      i = semi;
    }
    if (key == param) return value;
  }
  return std::nullopt;
}

bool failed(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

std::optional<FormData> parse_form_data(std::string_view content_type, std::string_view body, std::string* error) {
  FormData out;
  if (lower(trim(content_type.substr(0, content_type.find(';')))) != "multipart/form-data") {
    failed(error, "not multipart/form-data: " + std::string(content_type));
    return std::nullopt;
  }
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) {
    failed(error, "no boundary");
    return std::nullopt;
  }
  out.boundary = *boundary;
  const std::string delimiter = "--" + *boundary;
  if (body.substr(0, delimiter.size()) != delimiter) {
    failed(error, "body does not start with the boundary");
    return std::nullopt;
  }
  size_t at = delimiter.size();
  for (;;) {
    if (body.substr(at, 2) == "--") return out;  // closing delimiter
    if (body.substr(at, 2) != "\r\n") {
      failed(error, "boundary not followed by CRLF");
      return std::nullopt;
    }
    at += 2;
    FormDataPart part;
    for (;;) {
      size_t eol = body.find("\r\n", at);
      if (eol == std::string_view::npos) {
        failed(error, "part headers not ended");
        return std::nullopt;
      }
      std::string_view line = body.substr(at, eol - at);
      at = eol + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        failed(error, "bad part header: " + std::string(line));
        return std::nullopt;
      }
      part.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    for (const auto& [name, value] : part.headers) {
      if (name == "content-disposition") {
        if (lower(trim(value.substr(0, value.find(';')))) != "form-data") {
          failed(error, "part is not form-data: " + value);
          return std::nullopt;
        }
        // A missing name becomes an empty string, while a missing filename stays nullopt, distinct
        // from `filename=""`.
        part.name = parameter(value, "name").value_or("");
        part.filename = parameter(value, "filename");
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    // The CRLF ahead of a delimiter belongs to it, not to the data. With boundary `b` and data
    // `hi` at offset 40, end is 42 and at becomes 42 + 2 + 3 = 47, just past `--b`. Empty data
    // gives end == at.
    const size_t end = body.find("\r\n" + delimiter, at);
    if (end == std::string_view::npos) {
      failed(error, "part not closed by the boundary");
      return std::nullopt;
    }
    part.data = std::string(body.substr(at, end - at));
    out.parts.push_back(std::move(part));
    at = end + 2 + delimiter.size();
  }
}

}  // namespace murvelle::testing
