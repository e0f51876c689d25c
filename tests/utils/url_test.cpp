/*
 * Checks URL parsing through its uses: redaction for display, resolving references against a base,
 * and comparing origins.
 */
#include "utils/url.hpp"

#include <gtest/gtest.h>

namespace murvelle::utils {
namespace {

TEST(Url, RedactionKeepsSchemeHostPortAndPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@API.Example.com:443/v1/chat?key=s#frag", "https://api.example.com/v1/chat"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"  http://h/a/./b/../c\t ", "http://h/a/c"},
      {"http://h/a b", "http://h/a%20b"},
      {"HTTP:\\\\h\\x", "http://h/x"},
      {"http://[::1]:9/v1", "http://[::1]:9/v1"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"localhost:8080/v1", "localhost:8080/v1"},
      {"127.0.0.1:9/v1", "<invalid URL>"},
      {"api.example.com/v1", "<invalid URL>"},
      {"http://", "<invalid URL>"},
      {"http://h:99999/", "<invalid URL>"},
      {"http://h:12a/", "<invalid URL>"},
      {"http://a b/", "<invalid URL>"},
      {"", "<invalid URL>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(Url, RelativeReferencesAndOrigins) {
  auto base = parse_url("http://h:81/a/b?q");
  ASSERT_TRUE(base.has_value());
  // "c" replaces the last path segment, while "?z" keeps the path and replaces only the query.
  const std::pair<const char*, const char*> cases[] = {
      {"/x", "http://h:81/x"},
      {"c", "http://h:81/a/c"},
      {"?z", "http://h:81/a/b?z"},
      {"//other/y", "http://other/y"},
      {"https://e/z", "https://e/z"},
  };
  for (const auto& [ref, out] : cases) EXPECT_EQ(resolve_url(*base, ref)->serialize(), out) << ref;
  // Port 80 is the default for http and host case is ignored, so these two match.
  EXPECT_TRUE(same_origin(*parse_url("http://h:80/x"), *parse_url("http://H/y")));
  EXPECT_FALSE(same_origin(*parse_url("http://h/x"), *parse_url("https://h/x")));
  EXPECT_FALSE(same_origin(*parse_url("http://h:81/"), *parse_url("http://h/")));
}

}  // namespace
}  // namespace murvelle::utils
