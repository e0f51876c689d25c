// Typed emit of a 1 kB "stream-text-event": registry lookup, the payload's JSON and the page
// text the desktop shell sends a page, on a shell that delivers nowhere.
#include <benchmark/benchmark.h>

#include <string>

#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "platform/linux/bridge_script.hpp"

namespace {

using namespace murvelle;

// Only emit, post and on_main_thread do anything useful for the measurement; windows and
// directories answer with nothing or an error.
class DeliveryShell final : public platform::Shell {
 public:
  void add_plugin(std::shared_ptr<platform::Plugin>) override {}
  void set_setup_hook(platform::SetupHook) override {}
  void set_window_event_handler(platform::WindowEventHandler) override {}
  void set_invoke_handler(platform::InvokeHandler) override {}
  void set_asset_resolver(platform::AssetResolver) override {}
  int run() override { return 0; }
  // Runs the task before returning, which agrees with on_main_thread always being true: nothing is
  // left queued when an emit returns.
  void post(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  void exit(int) override {}
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions&) override {
    return fail("no windows");
  }
  std::shared_ptr<platform::Window> get_window(const std::string&) override { return nullptr; }
  std::vector<std::string> window_labels() override { return {}; }
  // Builds the full page text and keeps only its size. Adding that to a member gives the work a
  // visible result.
  void emit(const std::string& event, const platform::Json& payload) override {
    delivered_bytes += platform::bridge_event(event, payload).size();
  }
  Result<std::filesystem::path> app_data_dir() override { return fail("none"); }
  Result<std::filesystem::path> app_log_dir() override { return fail("none"); }
  size_t delivered_bytes = 0;
};

// The event is mounted once before the loop, so registration is not timed, only the emit.
void BM_TypedEmitStreamText1kB(benchmark::State& state) {
  auto shell = std::make_shared<DeliveryShell>();
  ipc::mount_typed_events(*shell, {{"stream-text-event", ipc::StreamTextEvent::kTypeId}});
  // 700 + 16 characters in the first string and 300 in the second make 1016, before the JSON and
  // page text around them.
  ipc::StreamTextEvent event{std::string(700, 'a') + " committed words", std::string(300, 'b')};
  for (auto _ : state) {
    auto r = ipc::emit(*shell, event);
    benchmark::DoNotOptimize(r);
  }
  // Total bytes over all runs divided by their number, so it gives the size of one delivered text,
  // wrapping included.
  state.counters["delivered_bytes_per_emit"] =
      static_cast<double>(shell->delivered_bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TypedEmitStreamText1kB);

}  // namespace
