/*
 * Fetches a provider's model list from a local HTTP server and checks the request, the names read
 * from the reply and the error texts. A helper builds settings with a single provider and an
 * optional key, and the fetch looks up the provider in them by its id. Name extraction is also
 * tested alone on parsed JSON.
 */
#include <gtest/gtest.h>

#include "llm_client/llm_client.hpp"
#include "support/http_test_server.hpp"

namespace murvelle::llm_client {
namespace {

using murvelle::testing::HttpTestServer;
using murvelle::testing::Reply;
using Names = std::vector<std::string>;

settings::AppSettings settings_with(std::string id, std::string base_url, std::optional<std::string> key) {
  settings::AppSettings s;
  settings::PostProcessProvider p;
  p.id = id;
  p.label = "My " + id;
  p.base_url = std::move(base_url);
  // Differs from the path the servers below answer on. The lists are still fetched from /models
  // under the base, so this value is not used for the fetch.
  p.models_endpoint = "/other";
  s.post_process_providers = {p};
  // Removes any default entries, so a missing key really means no entry for this id.
  s.post_process_api_keys.clear();
  if (key) s.post_process_api_keys[id] = *key;
  return s;
}

TEST(ModelNames, ExtractedByShape) {
  // In the first list, id 5 is not a string, so its name "b" is taken instead. The object with
  // neither member and the bare "s" are skipped, and the second "a" stays. In a top-level array it
  // is the other way round: strings count and objects are skipped.
  const std::pair<const char*, Names> cases[] = {
      {R"({"data":[{"id":"a","name":"x"},{"id":5,"name":"b"},{"other":1},"s",{"id":"a"}]})", {"a", "b", "a"}},
      {R"(["m1",{"id":"no"},2,"m2"])", {"m1", "m2"}},
      {R"({"data":{"id":"a"}})", {}},
      {R"({"data":"a"})", {}},
      {R"({"models":["a"]})", {}},
      {R"("a")", {}},
  };
  for (const auto& [json, names] : cases) EXPECT_EQ(extract_model_names(nlohmann::json::parse(json)), names) << json;
}

TEST(ModelList, GetsModelsWithTheProvidersAuthentication) {
  struct Case {
    std::string id;
    std::optional<std::string> key;
    std::optional<std::string> authorization, api_key;
  };
  // A custom provider may be listed without a key. The key " k " is sent untrimmed, which gives
  // two spaces after Bearer.
  const Case cases[] = {
      {"custom", std::nullopt, std::nullopt, std::nullopt},
      {"openai", " k ", "Bearer  k ", std::nullopt},
      {"anthropic", "ak", std::nullopt, "ak"},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    server.reply("/v1/models", Reply::with(200, R"({"data":[{"id":"m-1"},{"id":"m-2"}]})"));
    auto r = fetch_post_process_models(settings_with(c.id, server.url("/v1//"), c.key), c.id);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (Names{"m-1", "m-2"}));
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/v1/models");
    EXPECT_EQ(got[0].header("authorization"), c.authorization) << c.id;
    EXPECT_EQ(got[0].header("x-api-key"), c.api_key) << c.id;
    // The version header must be there exactly when x-api-key is.
    EXPECT_EQ(got[0].header("anthropic-version").has_value(), c.api_key.has_value()) << c.id;
    EXPECT_EQ(got[0].header("x-title"), "Murvelle");
  }
}

// A list that never ends is refused at the cap instead of growing in memory.
TEST(ModelList, AnEndlessListIsRefused) {
  HttpTestServer server;
  // The repeated piece never forms valid JSON, yet the error must name the size: the limit ends
  // the reading before any parsing.
  server.reply("/models", Reply::endless(R"({"id":"m"},)"));
  auto r = fetch_post_process_models(settings_with("custom", server.url(), std::nullopt), "custom");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to parse model list response (kind: body")) << r.error();
  EXPECT_TRUE(r.error().ends_with("the body is larger than 8388608 bytes")) << r.error();
}

TEST(ModelList, Failures) {
  HttpTestServer server;
  server.reply("/models", Reply::with(401, "denied"));
  server.reply("/bad/models", Reply::with(200, "{oops"));
  struct Case {
    settings::AppSettings settings;
    std::string id;
    std::string message;  // the start of it
  };
  // A key of spaces counts as missing, and that message uses the provider's label, "My openai". An
  // unknown id is refused although the settings hold another provider with a key.
  const Case cases[] = {
      {settings_with("openai", server.url(), "k"), "groq", "Provider 'groq' not found"},
      {settings_with("apple_intelligence", server.url(), "k"), "apple_intelligence",
       "Apple Intelligence is only available on Apple silicon Macs running macOS 15 or later."},
      {settings_with("openai", server.url(), "   "), "openai",
       "API key is required for My openai. Please add an API key to list available models."},
      {settings_with("openai", server.url(), std::nullopt), "openai",
       "API key is required for My openai. Please add an API key to list available models."},
      {settings_with("openai", server.url(), "k"), "openai", "Model list request failed (401 Unauthorized): denied"},
      {settings_with("openai", server.url("/bad"), "k"), "openai",
       "Failed to parse model list response (kind: decode): syntax error at line 1, column 2"},
      {settings_with("openai", "localhost/v1", "k"), "openai", "Failed to fetch models (kind: builder"},
  };
  for (const auto& c : cases) {
    auto r = fetch_post_process_models(c.settings, c.id);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
  }
  // Of the seven cases just two reach the server, the 401 and the broken JSON. The others fail
  // before a request is sent.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace murvelle::llm_client
