#pragma once
// Reads a recorded multipart/form-data body back into its parts, so tests can check a
// form's order, part headers and bytes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvelle::testing {

struct FormDataPart {
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct FormData {
  std::string boundary;
  std::vector<FormDataPart> parts;
};

// `content_type` is the request's header ("multipart/form-data; boundary=..."). Fails with
// a description when the body does not follow RFC 7578's layout.
std::optional<FormData> parse_form_data(std::string_view content_type, std::string_view body,
                                        std::string* error = nullptr);

}  // namespace murvelle::testing
