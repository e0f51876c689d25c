#pragma once
// Absolute URLs read by the WHATWG rules (the subset a client of web services meets: special
// schemes with authority, opaque paths, IPv6 literals, dot segments, percent-encoding), and the
// one redaction used for every URL that reaches a log line or a message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace murvelle::utils {

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded as written
  std::string password;
  std::optional<std::string> host;  // absent for opaque paths ("mailto:x")
  std::optional<uint16_t> port;     // absent when it is the scheme's default
  std::string path;                 // "/" at least for special schemes
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  // The port in effect: the explicit one or the scheme's default (0 when none is known).
  uint16_t effective_port() const;
  std::string serialize() const;
  bool operator==(const Url&) const = default;
};

// Failure texts name the fault: "relative URL without a base", "empty host",
// "invalid port number", "invalid domain character", "invalid IPv6 address".
Result<Url> parse_url(std::string_view text);
// `reference` resolved against `base` (a Location header, for instance).
Result<Url> resolve_url(const Url& base, std::string_view reference);
// Same scheme, host and effective port.
bool same_origin(const Url& a, const Url& b);
// A move from `from` to `to` that gives up TLS: what came over HTTPS must not go on without it.
bool leaves_https(const Url& from, const Url& to);
inline constexpr const char* kLeavesHttpsRefusal = "redirect from HTTPS to an unencrypted address refused";

// The URL without user name, password, query and fragment.
std::string redact_parsed_url(Url url);
// redact_parsed_url of the parsed text, or "<invalid URL>" when it does not parse.
std::string redact_url(std::string_view text);
// For URLs whose query is worth seeing (the live services'): every "?"/"&" piece named key or
// token (any case) keeps its name and loses its value; "monkey" or "apikey" stay. Later
// separators are written "&", so a second "?" cannot hide a key. Never fails.
std::string redact_url_secrets(std::string_view text);

}  // namespace murvelle::utils
