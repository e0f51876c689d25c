/*
 * Parses, resolves, compares and redacts URLs. parse_url cleans the text, takes the scheme, cuts
 * off fragment and query, and splits the rest into user info, host, port and path, encoding parts
 * with the character set that fits them. resolve_url joins most relative references to text from
 * the serialized base and parses the result again, so both get the same normalisation. That works
 * because encoding leaves '%' alone: parts already encoded pass through unchanged.
 */
#include "utils/url.hpp"

#include <array>
#include <vector>

namespace murvelle::utils {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

struct Special {
  std::string_view scheme;
  uint16_t port;
};
// The schemes for which a backslash separates like '/' and, "file" apart, a host is required. The
// ports are the defaults that parse_url leaves unset; "file" has none, hence 0.
constexpr std::array<Special, 6> kSpecial{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0}}};

const Special* special_of(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other, so each test returns as soon as its set is decided: the C0 bytes
// are in all of them, and Userinfo has everything Path has and more. '%' is in none, so "%20"
// stays "%20" and is not encoded twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == Set::Fragment) return c == '`';
  if (c == '#') return true;
  if (set == Set::Query) return false;
  if (set == Set::SpecialQuery) return c == '\'';
  if (c == '?' || c == '`' || c == '{' || c == '}' || c == '^') return true;
  if (set == Set::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

std::string encode(std::string_view in, Set set) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // An incomplete or non-hex escape stays as text: "%4" is kept, while "%41" gives "A".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      auto v = [](char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; };
      out += static_cast<char>(v(in[i + 1]) * 16 + v(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
std::string clean_input(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Length of "scheme" when the text starts with "scheme:", else 0.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// The prefix sets the radix: "0x10" is 16, "010" is 8, and a lone "0" or "0x" is 0 because no
// digits follow the prefix. Null means the part is no number, as with "08".
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : part) {
    int d = is_digit(c) ? c - '0' : (is_hex(c) ? lower(c) - 'a' + 10 : 99);
    if (d >= radix) return std::nullopt;
    v = v * radix + static_cast<uint64_t>(d);
    // For a value beyond 32 bits, 2^33 exceeds every limit in parse_ipv4, and stopping here keeps
    // `v` from overflowing.
    if (v > 0xFFFFFFFFull) return uint64_t{1} << 33;
  }
  return v;
}

// A host whose last part looks numeric must be a valid IPv4 address, or parse_host fails: "a.1" is
// refused, not taken as a name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i)
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<uint64_t> numbers;
  size_t start = 0;
  std::string_view rest = host;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  for (size_t i = 0; i <= rest.size(); ++i)
    if (i == rest.size() || rest[i] == '.') {
      auto n = ipv4_number(rest.substr(start, i - start));
      if (!n) return fail("invalid IPv4 address");
      numbers.push_back(*n);
      start = i + 1;
    }
  if (numbers.size() > 4) return fail("invalid IPv4 address");
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last part fills the bytes the others leave. Of parts 1, 2 and 3, the last has 16 bits and
  // must be below 65536; the address is 2^24 + 2 * 2^16 + 3, its bytes 1, 2, 0 and 3.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 4) return fail("invalid IPv6 address");
    std::string out = "[";
    for (char c : input.substr(1, input.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return fail("invalid IPv6 address");
      out += lower(c);
    }
    if (out.find(':') == std::string::npos) return fail("invalid IPv6 address");
    return out + "]";
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return fail("invalid domain character");
    return encode(input, Set::C0);
  }
  // Decoded before the checks, so an escaped delimiter is caught: "a%2Fb" becomes "a/b" and is
  // refused. A '%' left after this one decoding is refused too.
  std::string domain = decode(input);
  for (char& c : domain) c = lower(c);
  if (domain.empty()) return fail("empty host");
  for (unsigned char c : domain)
    if (forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F) return fail("invalid domain character");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path text after the authority (or after "file:"), normalised into "/seg/seg".
std::string parse_path(std::string_view in, bool special) {
  auto sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (in.empty()) return special ? "/" : "";
  // The first separator is dropped because each segment gets its own '/' again below; a path
  // without one gains it.
  if (sep(in.front())) in.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && !sep(in[i])) continue;
    std::string_view seg = in.substr(start, i - start);
    bool last = i == in.size();
    // ".." drops the segment before it and stops at the root. As the last segment it leaves an
    // empty one, which keeps the trailing slash: "/a/b/.." gives "/a/".
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, Set::Path));
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

bool Url::special() const { return special_of(scheme) != nullptr; }

uint16_t Url::effective_port() const {
  if (port) return *port;
  const Special* s = special_of(scheme);
  return s ? s->port : 0;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  std::string input = clean_input(text);
  std::string_view s = input;
  size_t scheme_len = scheme_length(s);
  if (scheme_len == 0) return fail("relative URL without a base");
  Url url;
  for (char c : s.substr(0, scheme_len)) url.scheme += lower(c);
  s.remove_prefix(scheme_len + 1);
  const bool special = url.special();
  auto sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query first: they end everything else.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(s.substr(hash + 1), Set::Fragment);
    s = s.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  // Searched only before the '#', so in "p#a?b" the question mark belongs to the fragment.
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    has_query = true;
    s = s.substr(0, q);
  }

  const bool file = url.scheme == "file";
  bool authority = false;
  if (special && !file) {
    while (!s.empty() && sep(s.front())) s.remove_prefix(1);
    authority = true;
  } else if (s.size() >= 2 && sep(s[0]) && sep(s[1])) {
    s.remove_prefix(2);
    authority = true;
  }

  // Only "file" and schemes outside kSpecial come here. The "x" of "mailto:x" stays opaque, with
  // just control and non-ASCII bytes encoded; a path that starts with '/' is normalised into
  // segments.
  if (!authority) {
    url.path = special ? parse_path(s, true) : encode(s, Set::C0);
    if (!special && !s.empty() && s.front() == '/') url.path = parse_path(s, false);
  } else {
    size_t end = 0;
    while (end < s.size() && !sep(s[end])) ++end;
    std::string_view auth = s.substr(0, end);
    std::string_view rest = s.substr(end);
    // The last '@' ends the user info, so an earlier one belongs to it and is encoded as %40. The
    // first ':' divides name from password.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      size_t colon = info.find(':');
      url.username = encode(info.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) url.password = encode(info.substr(colon + 1), Set::Userinfo);
      auth = auth.substr(at + 1);
    }
    std::string_view host = auth, port;
    bool has_port = false;
    size_t close = auth.rfind(']');
    size_t colon = auth.rfind(':');
    // A colon before the ']' is part of a bracketed IPv6 address, not the start of a port.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() && special && !file) return fail("empty host");
    if (file) {
      if (has_port) return fail("invalid port number");
      url.host = "";
      if (!host.empty()) {
        auto h = parse_host(host, true);
        if (!h) return tl::unexpected(h.error());
        // For "file", "localhost" becomes the empty host, so both spellings compare equal.
        if (*h != "localhost") url.host = *h;
      }
    } else if (host.empty()) {
      if (has_port && !port.empty()) return fail("invalid port number");
      url.host = "";
    } else {
      auto h = parse_host(host, special);
      if (!h) return tl::unexpected(h.error());
      url.host = *h;
    }
    if (has_port && !port.empty()) {
      uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return fail("invalid port number");
        // The check after each digit keeps `value` at 655359 or less, so a long run of digits
        // cannot overflow it.
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return fail("invalid port number");
      }
      const Special* sp = special_of(url.scheme);
      // A default port is left unset, so "https" with and without ":443" serializes alike.
      if (!sp || sp->port != value) url.port = static_cast<uint16_t>(value);
    }
    url.path = parse_path(rest, special);
  }
  if (has_query) url.query = encode(query, special ? Set::SpecialQuery : Set::Query);
  return url;
}

// Tries the forms in order: absolute, "//host", empty, then those starting with a slash, '?' or
// '#'; the rest is relative to the base's folder. The "//" test must come before the single '/',
// which would take the host for a path.
Result<Url> resolve_url(const Url& base, std::string_view reference) {
  std::string ref = clean_input(reference);
  if (scheme_length(ref) != 0) return parse_url(ref);
  // An absolute reference needs nothing of the base. The others need its host, so an opaque base
  // such as "mailto:x" is refused even for a bare fragment.
  if (!base.host) return fail("relative URL without a base");
  const bool special = base.special();
  auto sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (ref.size() >= 2 && sep(ref[0]) && sep(ref[1])) return parse_url(base.scheme + ":" + ref);
  Url prefix = base;
  prefix.path.clear();
  prefix.query.reset();
  prefix.fragment.reset();
  std::string origin = prefix.serialize();
  if (ref.empty()) {
    Url copy = base;
    copy.fragment.reset();
    return copy;
  }
  if (sep(ref[0])) return parse_url(origin + ref);
  if (ref[0] == '?') return parse_url(origin + base.path + ref);
  if (ref[0] == '#') {
    Url copy = base;
    copy.fragment.reset();
    return parse_url(copy.serialize() + ref);
  }
  // Everything up to the last slash: base path "/a/b" with "../c" gives "/a/../c", which
  // parse_path turns into "/c".
  std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return parse_url(origin + dir + ref);
}

// Compares effective ports, so an explicit default port matches an unset one. User info and path
// play no part.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

bool leaves_https(const Url& from, const Url& to) { return from.scheme == "https" && to.scheme != "https"; }

std::string redact_parsed_url(Url url) {
  url.username.clear();
  url.password.clear();
  url.query.reset();
  url.fragment.reset();
  return url.serialize();
}

// A text that does not parse gives a fixed string and nothing of itself.
std::string redact_url(std::string_view text) {
  auto url = parse_url(text);
  return url ? redact_parsed_url(std::move(*url)) : std::string("<invalid URL>");
}

// Works on the text without parsing it, so it also takes strings that are no valid URL. In
// "p?KEY=abc&x=1" only "abc" is replaced.
std::string redact_url_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t index = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find_first_of("?&", start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (index == 1) out += '?';
    if (index > 1) out += '&';
    std::string lowered;
    // Six characters are enough to tell "token=", the longest prefix tested. Only this copy is
    // lower-cased, so the name keeps its case in the output.
    for (char c : piece.substr(0, 6)) lowered += lower(c);
    if (lowered.rfind("key=", 0) == 0 || lowered.rfind("token=", 0) == 0) {
      out += piece.substr(0, piece.find('='));
      out += "=<redacted>";
    } else {
      out += piece;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++index;
  }
  return out;
}

}  // namespace murvelle::utils
