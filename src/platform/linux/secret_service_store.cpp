// The credential store on the desktop's Secret Service (gnome-keyring, KWallet...), via libsecret.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/secret_store.hpp"
#include "platform/session_bus.hpp"
#include "utils/shared_library.hpp"

namespace murvelle::platform {
namespace {

using namespace std::chrono_literals;

// Every call is bounded: a service that hangs must not hang a settings load.
constexpr auto kCallTimeout = 5s;
// Unlocking may show the desktop's prompt; a session without one fails fast.
constexpr auto kUnlockTimeout = 10s;

// libsecret, with GIO and the crypto library under it (a dozen libraries), is opened at the
// first connection, so that starts that never reach the service, such as the list jobs, do
// not map it. GLib itself is linked.
#define MURVELLE_SECRET_FUNCTIONS(X)  \
  X(g_object_unref)                   \
  X(g_cancellable_new)                \
  X(g_cancellable_cancel)             \
  X(g_io_error_quark)                 \
  X(secret_service_get_type)          \
  X(secret_service_open_sync)         \
  X(secret_service_unlock_sync)       \
  X(secret_service_lookup_sync)       \
  X(secret_service_store_sync)        \
  X(secret_service_clear_sync)        \
  X(secret_service_search_sync)       \
  X(secret_collection_for_alias_sync) \
  X(secret_collection_get_locked)     \
  X(secret_item_get_attributes)       \
  X(secret_value_new)                 \
  X(secret_value_get)                 \
  X(secret_value_unref)

// Opened once per process; everything below runs only once it has loaded. Its functions are
// looked up through the library's own dependencies, GIO and GObject among them.
const auto& api() {
  // The outcome is kept for the life of the process, a failed load included, so a later connect
  // does not try again. `connect_secret_service` tests `loaded()` before the first call through
  // this table, and the rest of the code relies on that test.
  static const auto loaded =
      MURVELLE_LIBRARY_LOAD(MURVELLE_SECRET_FUNCTIONS, {"libsecret-1.so.0"}, "libsecret");
  return loaded;
}

// The schema name is saved with each item and matched on each search, so changing it, or the
// attribute name "slot", would leave keys already stored out of reach. The entry with a null name
// ends the attribute list.
const SecretSchema kSchema = {
    "com.ostrel58.murvelle.ApiKey",
    SECRET_SCHEMA_NONE,
    {{"slot", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The deleters that go through `api()` need the loaded library. `unique_ptr` skips its deleter on
// null, so an empty pointer never gets there.
struct GObjectUnref {
  void operator()(gpointer object) const { api().g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { api().secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Frees the list nodes and drops the reference held on each object in them. An empty GList is a
// null pointer, for which nothing runs.
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, api().g_object_unref); }
};
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;

// Cancels `cancellable()` when the scope outlives its time limit.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(api().g_cancellable_new()) {
    // The thread starts in the constructor's body, once every member it reads has been
    // initialised. It sleeps until the destructor sets `done_` or the limit passes, and cancels
    // only in the second case.
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The predicate covers a scope that ends before the thread gets here: `done_` is then
      // already true and the wait returns at once, with no notification needed.
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
        api().g_cancellable_cancel(cancellable_.get());
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The join must come before the members go, since the thread uses the mutex, the condition
    // variable and the cancellable. A call that returns after 20 ms thus ends its watcher then,
    // not after the full 5 s.
    watcher_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

std::string describe(const GError* error) {
  if (!error) return "Secret Service: unknown failure";
  // Only a `Deadline` cancels the calls made here, so a cancelled call is reported as a timeout.
  if (g_error_matches(error, api().g_io_error_quark(), G_IO_ERROR_CANCELLED))
    return "Secret Service: no answer in time";
  return std::string("Secret Service: ") + error->message;
}

HashTablePtr slot_attributes(const std::string& slot) {
  // The table frees its keys and values with `g_free`, which is why both strings are duplicated on
  // insertion. A literal put in directly would be freed as if it came from the heap.
  HashTablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("slot"), g_strdup(slot.c_str()));
  return table;
}

// One mutex serialises the operations on the connection. Each takes the lock before it starts its
// `Deadline`, so time spent queueing does not count: behind one call that uses its full 5 s, a
// second may return only after about 10 s.
class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(GObjectPtr<SecretService> service) : service_(std::move(service)) {}

  Result<std::optional<std::string>> lookup(const std::string& slot) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(kCallTimeout);
    GError* raw = nullptr;
    auto attributes = slot_attributes(slot);
    SecretValuePtr value(api().secret_service_lookup_sync(service_.get(), &kSchema, attributes.get(),
                                                    deadline.cancellable(), &raw));
    // Takes over the error, if there was one, so that every return below frees it.
    ErrorPtr error(raw);
    if (error) return fail(describe(error.get()));
    // No value and no error means that the slot holds nothing. That is a success with an empty
    // optional, which callers can tell from a failed call.
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = api().secret_value_get(value.get(), &length);
    // The bytes belong to `value`, so they are copied before it is released. The explicit length
    // keeps any zero bytes in the secret.
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> store(const std::string& slot, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(kCallTimeout);
    GError* raw = nullptr;
    auto attributes = slot_attributes(slot);
    // The size is passed because a length of -1 would mean text ending at its first zero byte. An
    // empty secret passes 0 and is stored as empty.
    SecretValuePtr value(api().secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain"));
    const std::string label = "Murvelle API key (" + slot + ")";
    // An item with the same attributes in the default collection is updated, so storing a slot
    // twice leaves the newer secret. The label is only for display: slot "main" shows as "Murvelle
    // API key (main)", while lookups go by the attributes.
    gboolean ok = api().secret_service_store_sync(service_.get(), &kSchema, attributes.get(),
                                            SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                            deadline.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!ok) return fail(describe(error.get()));
    return {};
  }

  // Removing an absent slot succeeds, so a repeated call is harmless.
  Result<void> remove(const std::string& slot) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(kCallTimeout);
    GError* raw = nullptr;
    auto attributes = slot_attributes(slot);
    // FALSE without an error only means there was nothing to remove.
    (void)api().secret_service_clear_sync(service_.get(), &kSchema, attributes.get(),
                                    deadline.cancellable(), &raw);
    ErrorPtr error(raw);
    if (error) return fail(describe(error.get()));
    return {};
  }

  Result<std::vector<std::string>> slots() override {
    std::lock_guard lock(mutex_);
    Deadline deadline(kCallTimeout);
    GError* raw = nullptr;
    // With no attributes given, the schema name alone selects the items, which yields every slot.
    // The table stays empty and so needs no free functions.
    HashTablePtr none(g_hash_table_new(g_str_hash, g_str_equal));
    // The search does not ask for the secrets to be loaded, as only the attributes are read.
    ObjectListPtr items(api().secret_service_search_sync(service_.get(), &kSchema, none.get(),
                                                   SECRET_SEARCH_ALL, deadline.cancellable(),
                                                   &raw));
    ErrorPtr error(raw);
    if (error) return fail(describe(error.get()));
    std::vector<std::string> out;
    for (GList* it = items.get(); it; it = it->next) {
      HashTablePtr attributes(api().secret_item_get_attributes(static_cast<SecretItem*>(it->data)));
      if (!attributes) continue;
      // The string belongs to `attributes`, which is released at the end of each pass;
      // `emplace_back` copies it first. Items without a slot are skipped, and two items with the
      // same slot give two entries.
      auto* slot = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "slot"));
      if (slot) out.emplace_back(slot);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  GObjectPtr<SecretService> service_;
};

}  // namespace

std::shared_ptr<SecretStore> connect_secret_service() {
  // The bus test comes first, so a session without a bus never loads the library.
  if (!session_bus_configured() || !api().loaded()) return nullptr;
  GObjectPtr<SecretService> service;
  {
    // Each step has its own scope and thus its own limit. Connecting, finding the collection and
    // unlocking may take about 5 + 5 + 10 = 20 s together before this gives up.
    Deadline deadline(kCallTimeout);
    GError* raw = nullptr;
    // A private connection object, not libsecret's process-wide one: each store owns its own.
    service.reset(api().secret_service_open_sync(api().secret_service_get_type(), nullptr,
                                           SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(),
                                           &raw));
    ErrorPtr error(raw);
    if (!service) return nullptr;
  }
  GObjectPtr<SecretCollection> collection;
  {
    Deadline deadline(kCallTimeout);
    GError* raw = nullptr;
    collection.reset(api().secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE,
                                                      deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    // Without a default collection every store would ask to create one.
    if (!collection) return nullptr;
  }
  if (api().secret_collection_get_locked(collection.get())) {
    Deadline deadline(kUnlockTimeout);
    GError* raw = nullptr;
    // A one-element list on the stack, which the call only reads. It borrows the pointer, so
    // `collection` keeps its reference and the list must not be freed.
    GList objects{collection.get(), nullptr, nullptr};
    gint unlocked = api().secret_service_unlock_sync(service.get(), &objects, deadline.cancellable(),
                                               nullptr, &raw);
    ErrorPtr error(raw);
    // One collection was asked for, so a count of 1 is success. A dismissed prompt, a timeout and
    // an error all end in a null store, and the error is freed unread.
    if (unlocked < 1) return nullptr;
  }
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace murvelle::platform
