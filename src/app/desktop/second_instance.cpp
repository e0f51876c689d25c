/*
 * Settles at set-up whether this process becomes the running instance or hands its command line
 * over and ends. The plugin's setup reads the arguments through own_command_line and passes them
 * to claim_or_hand_over; a returned instance goes to become_primary, which starts listening and
 * stores the claim in shell state. Later starts reach that listener, which posts them to the main
 * loop, where on_second_instance picks one action. release_instance drops the claim from the same
 * state.
 */
#include "app/desktop/second_instance.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "actions/cancel.hpp"
#include "lib/logging.hpp"
#include "tray/window.hpp"
#include "platform/single_instance.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle::second_instance {
namespace {

// Matches a whole argument wherever it stands: `--cancel` is found, `--cancel=1` is not.
bool has(const std::vector<std::string>& args, const char* option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// Without a registered coordinator the request is logged and dropped, not kept for later.
void send_toggle(const platform::AppHandle& app, const char* binding_id) {
  auto coordinator = app->try_state<transcription_coordinator::TranscriptionCoordinator>();
  if (!coordinator) {
    logging::warn(kLogTarget, "TranscriptionCoordinator not initialized");
    return;
  }
  coordinator->send_input(binding_id, "CLI", true, false);
}

// Shell state, so that the end of the run can let go of it early.
struct InstanceClaim {
  std::unique_ptr<platform::SingleInstance> instance;
};

class SingleInstancePlugin final : public platform::Plugin {
 public:
  SingleInstancePlugin(std::filesystem::path folder, std::optional<std::string> why)
      : folder_(std::move(folder)), why_(std::move(why)) {}
  std::string name() const override { return "single-instance"; }

  Result<void> setup(platform::Shell& shell) override {
    if (why_) logging::warn("murvelle_lib", "{}", *why_);
    std::error_code ec;
    // With the error code, an unreadable working directory gives an empty string instead of an
    // exception, so the claim still goes ahead.
    const std::string cwd = std::filesystem::current_path(ec).string();
    auto outcome = platform::claim_or_hand_over(folder_, own_command_line(), cwd, platform::kHandOverTimeout);
    if (!outcome) return fail(outcome.error());
    if (outcome->instance) return become_primary(shell, std::move(outcome->instance));
    if (!outcome->answered) {
      std::fprintf(stderr, "error: %s\n", outcome->error.c_str());
      std::fflush(stderr);
    }
    shell.exit(outcome->answered ? 0 : 1);
    return {};
  }

 private:
  // Holds the shell weakly, since the instance ends up in the shell's own state and a strong
  // reference in its callback could keep both alive. If listening fails, `instance` is destroyed
  // and nothing is stored.
  Result<void> become_primary(platform::Shell& shell, std::unique_ptr<platform::SingleInstance> instance) {
    std::weak_ptr<platform::Shell> weak = shell.shared_from_this();
    auto listening = instance->listen(
        [weak](std::vector<std::string> args, std::string cwd, std::function<bool()> answered) {
          auto app = weak.lock();
          if (!app) return;
          // Answered from the loop, so a wedged loop is seen by the second start; a second
          // start that gave up meanwhile has reported failure, and its message is dropped.
          app->post([weak, args = std::move(args), cwd = std::move(cwd), answered = std::move(answered)] {
            if (!answered()) return;
            if (auto app = weak.lock()) on_second_instance(app, args, cwd);
          });
        },
        [](const std::string& warning) { logging::warn(kLogTarget, "{}", warning); });
    if (!listening) return listening;
    shell.manage(std::make_shared<InstanceClaim>(InstanceClaim{std::move(instance)}));
    return {};
  }

  std::filesystem::path folder_;
  std::optional<std::string> why_;  // why the folder is not the usual one
};

}  // namespace

void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  // The order of these tests decides, not the order typed: `--cancel --toggle-transcription`
  // toggles.
  if (has(args, "--toggle-transcription"))
    send_toggle(app, "transcribe");
  else if (has(args, "--toggle-post-process"))
    send_toggle(app, "transcribe_with_post_process");
  else if (has(args, "--cancel"))
    actions::cancel_current_operation(app);
  else
    window::show_main_window(*app);
}

void release_instance(platform::Shell& app) {
  // Empties the pointer but leaves the InstanceClaim registered, so a second call, or a run that
  // stored no claim, does nothing.
  if (auto claim = app.try_state<InstanceClaim>()) claim->instance.reset();
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments end in a NUL, the last one too, so `a\0--cancel\0` gives two entries and no empty
  // third. An empty argument in between is kept.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::shared_ptr<platform::Plugin> make_single_instance_plugin(std::filesystem::path folder,
                                                             std::optional<std::string> why) {
  return std::make_shared<SingleInstancePlugin>(std::move(folder), std::move(why));
}

}  // namespace murvelle::second_instance
