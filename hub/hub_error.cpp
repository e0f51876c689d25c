/*
 * Renders a HubApiError as text in two forms: display() gives a readable message, debug() the
 * variant name, with its payload in parentheses where it has one. Both branch on kind and call
 * themselves on inner for TooManyRetries, so the last attempt's error shows inside the outer one.
 */
#include "hub/hub_error.hpp"

#include <array>
#include <cstring>

namespace murvelle::hub {

namespace {

// kind_name indexes this by the enum's value, so order and count must follow HubApiError::Kind:
// LockAcquisition is 11, Cancelled 12.
constexpr std::array<std::string_view, 13> kNames = {
    "MissingHeader", "InvalidHeader", "InvalidHeaderValue", "ToStr",       "RequestError", "ParseIntError",
    "IoError",       "TooManyRetries", "TryAcquireError",   "AcquireError", "Join",         "LockAcquisition",
    "Cancelled"};

}  // namespace

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string_view kind_name(HubApiError::Kind kind) { return kNames[static_cast<size_t>(kind)]; }

// On Linux, error 2 gives "No such file or directory (os error 2)".
HubApiError HubApiError::io_errno(int error) {
  return io(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
}

std::string HubApiError::display() const {
  switch (kind) {
    case Kind::MissingHeader: return "Header " + payload + " is missing";
    case Kind::InvalidHeader: return "Header " + payload + " is invalid";
    case Kind::InvalidHeaderValue: return "Invalid header value " + payload;
    case Kind::ToStr: return "header value is not a string";
    case Kind::RequestError: return "request error: " + payload;
    case Kind::ParseIntError: return "Cannot parse int";
    case Kind::IoError: return "I/O error " + payload;
    case Kind::TooManyRetries: return "Too many retries: " + (inner ? inner->display() : std::string());
    case Kind::TryAcquireError: return "Try acquire: " + payload;
    case Kind::AcquireError: return "Acquire: " + payload;
    case Kind::Join: return "Join: " + payload;
    case Kind::LockAcquisition: return "Lock acquisition failed: " + payload;
    case Kind::Cancelled: return "Download cancelled";
  }
  // Reached only by a value outside the enum; each kind returns above.
  return {};
}

std::string HubApiError::debug() const {
  const std::string name(kind_name(kind));
  switch (kind) {
    case Kind::Cancelled: return name;
    case Kind::MissingHeader:
    case Kind::InvalidHeader:
    case Kind::LockAcquisition:
    case Kind::RequestError:
    case Kind::IoError:
    case Kind::Join:
    case Kind::InvalidHeaderValue:
    case Kind::TryAcquireError:
    case Kind::AcquireError: return name + "(" + quoted(payload) + ")";
    // These payloads are already in debug form, set by to_str() and parse_int(), so they go in
    // without quotes.
    case Kind::ToStr:
    case Kind::ParseIntError: return name + "(" + payload + ")";
    case Kind::TooManyRetries: return name + "(" + (inner ? inner->debug() : std::string()) + ")";
  }
  return name;
}

}  // namespace murvelle::hub
