/*
 * Simulates key hooks in memory. Hooks made through factory() enter a shared list; key() updates
 * the held codes, runs each listed hook's core on the event, and logs the event as delivered
 * unless a hook that grabbed the key swallows it. One mutex guards the list, the held codes and
 * the hooks' grabs. Hooks share ownership of the FakeKeyHooks object, so it outlives them.
 */
#include "platform/fake/fake_key_hook.hpp"

#include <algorithm>

namespace murvelle::platform {

class FakeKeyHooks::Hook : public KeyHook {
 public:
  Hook(std::shared_ptr<FakeKeyHooks> owner, std::shared_ptr<keys::HookCore> core)
      : owner_(std::move(owner)), core_(std::move(core)) {}
  // Leaves the list under the lock first, so key() and button() can no longer reach this core once
  // closed() runs. The lock is released by then, so closed() may run code that takes it.
  ~Hook() override {
    {
      std::lock_guard lock(owner_->mutex_);
      auto& v = owner_->hooks_;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    core_->closed();
  }
  Result<void> grab(const keys::Hotkey& hotkey) override {
    std::lock_guard lock(owner_->mutex_);
    if (std::find(owner_->refused_.begin(), owner_->refused_.end(), hotkey) != owner_->refused_.end())
      return fail("X error BadAccess (attempt to access private resource denied)");
    grabs_.push_back(hotkey);
    return {};
  }
  void ungrab(const keys::Hotkey& hotkey) override {
    std::lock_guard lock(owner_->mutex_);
    // Drops one match: a hotkey grabbed twice stays grabbed after one ungrab.
    auto it = std::find(grabs_.begin(), grabs_.end(), hotkey);
    if (it != grabs_.end()) grabs_.erase(it);
  }

  std::shared_ptr<FakeKeyHooks> owner_;
  std::shared_ptr<keys::HookCore> core_;
  std::vector<keys::Hotkey> grabs_;  // under the owner's mutex
};

KeyHookFactory FakeKeyHooks::factory() {
  // Held weakly, so a stored factory does not keep the object alive; calling it fails once the
  // object is gone.
  std::weak_ptr<FakeKeyHooks> weak = shared_from_this();
  return [weak](std::shared_ptr<keys::HookCore> core) -> Result<std::unique_ptr<KeyHook>> {
    auto self = weak.lock();
    if (!self) return fail("key hooks are gone");
    std::lock_guard lock(self->mutex_);
    if (!self->fail_next_.empty()) {
      std::string e = std::move(self->fail_next_);
      self->fail_next_.clear();
      return fail(e);
    }
    auto hook = std::make_unique<Hook>(self, std::move(core));
    self->hooks_.push_back(hook.get());
    return std::unique_ptr<KeyHook>(std::move(hook));
  };
}

void FakeKeyHooks::fail_next_start(std::string error) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(error);
}

void FakeKeyHooks::refuse(const keys::Hotkey& hotkey) {
  std::lock_guard lock(mutex_);
  refused_.push_back(hotkey);
}

// The held set changes before the cores run, so a modifier being pressed already counts as held
// and one being released does not. The mutex stays locked meanwhile, so a core must not call back
// into this object on the same thread.
void FakeKeyHooks::key(uint32_t code, bool down, uint32_t keysym, keys::HookCore::At at) {
  std::lock_guard lock(mutex_);
  if (down) held_.insert(code);
  else held_.erase(code);
  auto physical = [this] {
    return keys::modifiers_held([this](uint32_t c) { return held_.count(c) > 0; });
  };
  bool swallowed = false;
  for (Hook* h : hooks_) {
    // Only a grab holds the input back; the X server grants it by key and X modifier mask,
    // which the hook's rules then confirm.
    bool grabbed = false;
    if (auto k = keys::key_for_code(code, keysym)) {
      for (const auto& g : h->grabs_)
        if (g.key == k) grabbed = true;
    }
    keys::Verdict v = h->core_->key(code, keysym, down, physical, at);
    // A Swallow verdict without a grab changes nothing, and later hooks still see a swallowed
    // event.
    if (grabbed && v == keys::Verdict::Swallow) swallowed = true;
  }
  if (!swallowed) delivered_.push_back({code, down});
}

void FakeKeyHooks::button(uint32_t button, bool down) {
  std::lock_guard lock(mutex_);
  auto physical = [this] {
    return keys::modifiers_held([this](uint32_t c) { return held_.count(c) > 0; });
  };
  for (Hook* h : hooks_) h->core_->button(button, down, physical);
}

std::vector<FakeKeyHooks::Delivered> FakeKeyHooks::delivered() {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::vector<keys::Hotkey> FakeKeyHooks::grabs() {
  std::lock_guard lock(mutex_);
  std::vector<keys::Hotkey> all;
  for (Hook* h : hooks_) all.insert(all.end(), h->grabs_.begin(), h->grabs_.end());
  return all;
}

size_t FakeKeyHooks::live_hooks() {
  std::lock_guard lock(mutex_);
  return hooks_.size();
}

}  // namespace murvelle::platform
