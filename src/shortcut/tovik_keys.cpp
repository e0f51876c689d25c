/*
 * Runs the key-hook side of the shortcuts on one manager thread, which alone owns the hotkey
 * manager and the maps between bindings and hotkeys. Callers queue commands on a channel and block
 * on a promise until that thread answers; the hook wakes the same channel, so one wait serves both
 * commands and key events. A second thread, used while the settings page captures keys, sends raw
 * key events to the main window with the normal bindings suspended. At startup the hook must have
 * come up before the stored bindings are registered, and the shell receives the finished state
 * last.
 */
#include "shortcut/tovik_keys.hpp"

#include <map>

#include "keys/hotkey_manager.hpp"
#include "lib/logging.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"

namespace murvelle::shortcut::tovik_keys {
namespace {
constexpr const char* kTarget = "murvelle_lib::shortcut::tovik_keys";
}

// Returns false once the receiver has closed. The command is then destroyed unqueued, so callers
// report an error instead of waiting for a reply.
bool CommandChannel::send(ManagerCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(command));
  }
  ready_.notify_one();
  return true;
}

void CommandChannel::wake() {
  {
    std::lock_guard lock(mutex_);
    // A flag, not a count: several wakes before the next receive merge into one, so the woken
    // thread has to drain all pending events.
    woken_ = true;
  }
  ready_.notify_one();
}

// A wake is reported before a queued command, which stays in the queue for the next call.
// Disconnected comes last, so commands queued before close_senders are still handed out. `out` is
// filled only for Command.
CommandChannel::Wait CommandChannel::receive(std::optional<ManagerCommand>& out) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return woken_ || !queue_.empty() || senders_gone_; });
  if (woken_) {
    woken_ = false;
    return Wait::Woken;
  }
  if (!queue_.empty()) {
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    return Wait::Command;
  }
  return Wait::Disconnected;
}

void CommandChannel::close_receiver() {
  // Declared outside the lock so the commands are destroyed after the mutex is released.
  // Destroying them breaks their promises, which frees callers blocked on an answer.
  std::deque<ManagerCommand> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(queue_);
  }
}

void CommandChannel::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
  }
  ready_.notify_all();
}

TovikKeysState::TovikKeysState(platform::Shell& app) {
  auto hooks = keyboard_services(app)->key_hooks;
  std::promise<Result<void>> started;
  // Shared, so started() can be called more than once; a plain future gives its result only once.
  started_ = started.get_future().share();
  // The thread gets its own share of the channel and only a weak reference to the shell, so it
  // neither depends on this object nor keeps the shell alive.
  manager_ = std::thread(&TovikKeysState::manager_thread, channel_, std::move(started), app.weak_from_this(),
                         std::move(hooks));
}

TovikKeysState::~TovikKeysState() {
  recording_loop_running_ = false;
  recording_active_ = false;
  end_recording_thread();
  channel_->send(ShutdownCommand{});
  // Closing the channel too ends the thread even if Shutdown could not be queued.
  channel_->close_senders();
  if (manager_.joinable()) {
    // The manager thread holds the shell while it delivers an event, so releasing that reference
    // can run this destructor on the manager thread itself, where a join would fail. Once
    // detached, it goes on with its own locals and channel share and finds the shutdown queued.
    if (manager_.get_id() == std::this_thread::get_id()) manager_.detach();  // last owner was the thread itself
    else manager_.join();
  }
  std::lock_guard lock(recording_mutex_);
  recording_listener_.reset();
}

Result<void> TovikKeysState::started() { return started_.get(); }

// Blocks until the manager thread replies, so it must not be called from that thread, which also
// runs handle_shortcut_event: it would wait for itself. `slot` is the name the hotkey is stored
// under, by default the binding id; another slot lets one binding hold a second combination.
Result<void> TovikKeysState::register_binding(const settings::ShortcutBinding& binding, std::string slot) {
  std::promise<Result<void>> reply;
  auto answer = reply.get_future();
  if (slot.empty()) slot = binding.id;
  if (!channel_->send(RegisterCommand{std::move(reply), binding.id, binding.current_binding, std::move(slot)}))
    return fail("Failed to send register command");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("Failed to receive register response");
  }
}

// Takes the slot name used at registration. A name that is not registered counts as success.
Result<void> TovikKeysState::unregister_binding(const std::string& binding_id) {
  std::promise<Result<void>> reply;
  auto answer = reply.get_future();
  if (!channel_->send(UnregisterCommand{std::move(reply), binding_id}))
    return fail("Failed to send unregister command");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("Failed to receive unregister response");
  }
}

void TovikKeysState::manager_thread(std::shared_ptr<CommandChannel> channel_, std::promise<Result<void>> started,
                                    std::weak_ptr<platform::Shell> app, platform::KeyHookFactory hooks) {
  try {
    logging::info(kTarget, "tovik-keys manager thread started");
    // The hotkey manager wakes this thread when it has events; nothing polls at idle.
    auto created = keys::HotkeyManager::create(hooks, [channel_] { channel_->wake(); });
    if (!created) {
      logging::error(kTarget, "Failed to create HotkeyManager: {}", created.error().message());
      // Closed before the failure is announced, so whoever sees started() fail also finds send
      // refusing commands.
      channel_->close_receiver();
      started.set_value(fail(created.error().message()));
      return;
    }
    started.set_value({});
    auto manager = std::move(*created);
    // Keyed by slot, while the second map leads from a hotkey back to its binding id and text for
    // delivery.
    std::map<std::string, keys::HotkeyId> binding_to_id;
    std::map<keys::HotkeyId, std::pair<std::string, std::string>> id_to_binding;

    auto remove_binding = [&](const std::string& id) -> Result<void> {
      auto it = binding_to_id.find(id);
      if (it == binding_to_id.end()) return {};
      keys::HotkeyId n = it->second;
      binding_to_id.erase(it);
      if (auto r = manager->unregister_hotkey(n); !r) return fail("Failed to unregister hotkey: " + r.error().message());
      id_to_binding.erase(n);
      return {};
    };

    bool running = true;
    while (running) {
      // Drained before every wait. An event that arrives after the last try_recv sets the wake
      // flag, so the receive below returns at once.
      while (auto e = manager->try_recv()) {
        auto it = id_to_binding.find(e->id);
        // An event can still be queued for a hotkey that has since been removed; it is dropped.
        if (it == id_to_binding.end()) continue;
        bool pressed = e->state == keys::HotkeyState::Pressed;
        logging::debug(kTarget, "tovik-keys event: binding={}, hotkey={}, state={}", it->second.first,
                       it->second.second, pressed ? "Pressed" : "Released");
        if (auto shell = app.lock())
          handle_shortcut_event(*shell, it->second.first, it->second.second, pressed, e->at);
      }
      std::optional<ManagerCommand> command;
      switch (channel_->receive(command)) {
        case CommandChannel::Wait::Woken: continue;
        case CommandChannel::Wait::Disconnected:
          logging::info(kTarget, "Command channel disconnected, shutting down");
          running = false;
          continue;
        case CommandChannel::Wait::Command: break;
      }
      if (std::holds_alternative<ShutdownCommand>(*command)) {
        logging::info(kTarget, "tovik-keys manager thread shutting down");
        break;
      }
      if (auto* reg = std::get_if<RegisterCommand>(&*command)) {
        // Parsed before anything is removed, so unreadable text leaves the slot's present hotkey
        // working.
        auto hotkey = keys::parse_hotkey(reg->hotkey_string);
        if (!hotkey) {
          reg->reply.set_value(fail("Failed to parse hotkey '" + reg->hotkey_string + "': " + hotkey.error().message()));
          continue;
        }
        // A binding registered again gives up its earlier hotkey first, so the old
        // combination stops firing under this id.
        Result<void> previous = remove_binding(reg->slot);
        auto id = manager->register_hotkey(*hotkey);
        if (!id) {
          reg->reply.set_value(fail("Failed to register hotkey: " + id.error().message()));
          continue;
        }
        (void)previous;
        binding_to_id[reg->slot] = *id;
        id_to_binding[*id] = {reg->binding_id, reg->hotkey_string};
        logging::debug(kTarget, "Registered tovik-keys shortcut: {} -> {}", reg->binding_id, keys::hotkey_debug(*hotkey));
        reg->reply.set_value({});
      } else if (auto* unreg = std::get_if<UnregisterCommand>(&*command)) {
        // Read before the removal, which erases the entry.
        bool known = binding_to_id.count(unreg->binding_id) > 0;
        Result<void> r = remove_binding(unreg->binding_id);
        if (r && known) logging::debug(kTarget, "Unregistered tovik-keys shortcut: {}", unreg->binding_id);
        unreg->reply.set_value(std::move(r));
      }
    }
    logging::info(kTarget, "tovik-keys manager thread stopped");
    // Commands that arrived after the shutdown are dropped here, so their callers get an error
    // instead of waiting forever.
    channel_->close_receiver();
  } catch (const std::exception& e) {
    channel_->close_receiver();
    logging::error(kTarget, "tovik-keys manager thread failed: {}", e.what());
  }
}

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Builds both a modifier list and a hotkey text. One side held gives a sided name in the text
// only; both sides give the plain name in both. Left ctrl, both shifts and the key "A" give
// modifiers ["shift"] and "ctrl_left+shift+a". Fn appears only in the list.
platform::Json recording_event(const keys::KeyEvent& event) {
  using namespace keys::mods;
  keys::Modifiers m = event.modifiers;
  platform::Json names = platform::Json::array();
  std::string parts;
  auto group = [&](keys::Modifiers left, keys::Modifiers right, const char* name) {
    bool l = m & left, r = m & right;
    if (l && r) names.push_back(name);
    std::string part = l && r ? name : l ? std::string(name) + "_left" : r ? std::string(name) + "_right" : "";
    if (part.empty()) return;
    if (!parts.empty()) parts += "+";
    parts += part;
  };
  group(CTRL_LEFT, CTRL_RIGHT, "ctrl");
  group(OPT_LEFT, OPT_RIGHT, "alt");
  group(SHIFT_LEFT, SHIFT_RIGHT, "shift");
  group(CMD_LEFT, CMD_RIGHT, "super");
  if (m & FN) names.push_back("fn");
  platform::Json out;
  out["modifiers"] = names;
  if (event.key) {
    std::string key = lower(keys::key_text(*event.key));
    out["key"] = key;
    parts += parts.empty() ? key : "+" + key;
  } else {
    // Modifiers pressed alone have a null key, and the text is then just their names, such as
    // "ctrl_left".
    out["key"] = nullptr;
  }
  out["is_key_down"] = event.is_key_down;
  out["hotkey_string"] = parts;
  return out;
}

Result<void> TovikKeysState::start_recording(platform::Shell& app, const std::string& binding_id) {
  // Suspended first, so that a combination pressed for the capture does not also run its action.
  suspend_all_shortcuts(app);
  if (recording_active_) {
    // The capture already running keeps its listener; the bindings are not put back while
    // it runs.
    return fail("Already recording");
  }
  auto listener = keys::KeyListener::create(keyboard_services(app)->key_hooks, nullptr);
  if (!listener) {
    resume_all_shortcuts(app);
    return fail("Failed to create keyboard listener: " + listener.error().message());
  }
  // An earlier loop may have ended by itself with its thread still unjoined. It is joined before
  // the listener is replaced, because the loop uses a raw pointer to it.
  end_recording_thread();
  {
    std::lock_guard lock(recording_mutex_);
    recording_listener_ = std::move(*listener);
    recording_binding_id_ = binding_id;
  }
  recording_active_ = true;
  // Set before the thread starts, since the loop tests it on its first pass.
  recording_loop_running_ = true;
  recording_thread_ = std::jthread(
      [this, weak = app.weak_from_this()](std::stop_token stop) { recording_loop(std::move(stop), weak); });
  logging::debug(kTarget, "Started tovik-keys recording mode");
  return {};
}

// Joins the loop before dropping its listener and puts the bindings back last, once the capture is
// over. It must not run on the recording thread.
Result<void> TovikKeysState::stop_recording(platform::Shell& app) {
  recording_active_ = false;
  recording_loop_running_ = false;
  end_recording_thread();
  {
    std::lock_guard lock(recording_mutex_);
    recording_listener_.reset();
    recording_binding_id_.reset();
  }
  logging::debug(kTarget, "Stopped tovik-keys recording mode");
  resume_all_shortcuts(app);
  return {};
}

void TovikKeysState::end_recording_thread() {
  if (!recording_thread_.joinable()) return;
  // The loop blocks in recv with this token and tests its running flag only between events, so the
  // stop is requested before the join.
  recording_thread_.request_stop();
  recording_thread_.join();
}

void TovikKeysState::recording_loop(std::stop_token stop, std::weak_ptr<platform::Shell> app) {
  // The listener stays until this thread is joined: it is replaced or dropped only after.
  keys::KeyListener* listener = nullptr;
  {
    std::lock_guard lock(recording_mutex_);
    listener = recording_listener_.get();
  }
  while (listener && recording_loop_running_) {
    auto event = listener->recv(stop);
    if (!event) break;  // the capture ended, or its hook did
    // Locked anew for each event, so a loop waiting for keys does not keep the shell alive.
    auto shell = app.lock();
    if (!shell) break;
    // The settings page lives in the main window; other pages have no use for raw keys.
    if (auto main = shell->get_window("main")) main->emit("tovik-keys-event", recording_event(*event));
  }
  logging::debug(kTarget, "Recording loop ended");
}

Result<void> init_shortcuts(platform::Shell& app) {
  auto state = std::make_shared<TovikKeysState>(app);
  // A key hook that cannot run is reported, so the caller can fall back.
  if (auto ok = state->started(); !ok) return fail(ok.error());
  // A binding that fails is logged and noted, and the loop goes on, so one taken key does not make
  // the whole start fail.
  for (const auto& [id, binding] : bindings_to_register(settings::load_settings(app))) {
    auto r = state->register_binding(binding);
    if (!r) logging::error(kTarget, "Failed to register tovik-keys shortcut {} during init: {}", id, r.error());
    note_registration(app, id, binding, r);
  }
  app.manage<TovikKeysState>(state);
  logging::info(kTarget, "tovik-keys shortcuts initialized");
  return {};
}

}  // namespace murvelle::shortcut::tovik_keys
