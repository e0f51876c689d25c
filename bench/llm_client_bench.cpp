// One chat completion against a loopback provider: the client's own cost per request
// (headers, body, transfer set-up, reply reading), with a fresh client as in the program.
#include <benchmark/benchmark.h>

#include "llm_client/llm_client.hpp"
#include "support/http_test_server.hpp"

namespace {

void BM_SendChatCompletion(benchmark::State& state) {
  murvelle::testing::HttpTestServer server;
  server.reply("/v1/chat/completions",
               murvelle::testing::Reply::with(200, R"({"choices":[{"message":{"content":"Cleaned text."}}]})"));
  murvelle::settings::PostProcessProvider provider;
  provider.id = "custom";
  provider.base_url = server.url("/v1");
  const std::string text(600, 'w');
  for (auto _ : state) {
    auto r = murvelle::llm_client::send_chat_completion(provider, "sk-bench", "model", std::string("Fix the text."),
                                                        text, std::nullopt, false);
    if (!r || !*r) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SendChatCompletion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
