#pragma once
// The hub client's one error type. The variant names are part of the debug form that the
// download's retry messages show, so they stay distinct and in this order.
#include <memory>
#include <string>

namespace murvelle::hub {

struct HubApiError {
  enum class Kind {
    MissingHeader,
    InvalidHeader,
    InvalidHeaderValue,
    ToStr,
    RequestError,
    ParseIntError,
    IoError,
    TooManyRetries,
    TryAcquireError,
    AcquireError,
    Join,
    LockAcquisition,
    Cancelled,
  };
  Kind kind = Kind::Cancelled;
  // A header name or a path (shown quoted in the debug form), or a library's message.
  std::string payload;
  std::shared_ptr<const HubApiError> inner;  // TooManyRetries
  // Another attempt would only end the same way (a complete file that fails its check).
  bool repeats = false;

  static HubApiError missing_header(std::string name) { return {Kind::MissingHeader, std::move(name), nullptr}; }
  static HubApiError invalid_header(std::string name) { return {Kind::InvalidHeader, std::move(name), nullptr}; }
  static HubApiError to_str() { return {Kind::ToStr, "ToStrError { _priv: () }", nullptr}; }
  static HubApiError request(std::string message) { return {Kind::RequestError, std::move(message), nullptr}; }
  static HubApiError parse_int() { return {Kind::ParseIntError, "ParseIntError { kind: InvalidDigit }", nullptr}; }
  static HubApiError io(std::string message) { return {Kind::IoError, std::move(message), nullptr}; }
  static HubApiError io_errno(int error);
  static HubApiError digest_mismatch(std::string message) { return {Kind::IoError, std::move(message), nullptr, true}; }
  static HubApiError join(std::string message) { return {Kind::Join, std::move(message), nullptr}; }
  static HubApiError lock(std::string path) { return {Kind::LockAcquisition, std::move(path), nullptr}; }
  static HubApiError cancelled() { return {Kind::Cancelled, {}, nullptr}; }
  static HubApiError too_many_retries(HubApiError last) {
    return {Kind::TooManyRetries, {}, std::make_shared<const HubApiError>(std::move(last))};
  }

  // "Header etag is missing", "Download cancelled", ...
  std::string display() const;
  // MissingHeader("etag"), Cancelled, LockAcquisition("C:\\cache\\x.lock"), ...
  std::string debug() const;
  bool operator==(const HubApiError& other) const { return kind == other.kind && payload == other.payload; }
};

std::string_view kind_name(HubApiError::Kind kind);
// A text in double quotes with backslashes and quotes escaped, as the hub's messages show
// names and paths.
std::string quoted(const std::string& s);

}  // namespace murvelle::hub
