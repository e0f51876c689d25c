// The dispatcher on a fake shell: exact names, argument reading by the manifest's types,
// handlers missing from the build, state checks, thread of each reply.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ipc/dispatcher.hpp"
#include "platform/fake/fake_shell.hpp"

namespace murvelle::ipc {
namespace {

using platform::InvokeRequest;

// Collects replies from any thread.
struct Replies {
  // Guards got, which pool threads may append to while the test thread waits.
  std::mutex mutex;
  std::condition_variable changed;
  // Kept in order of arrival, not of dispatch. The command name stored with each result tells
  // which call it belongs to.
  std::vector<std::pair<std::string, Result<Json>>> got;

  // The callback holds a pointer to this object, so the object has to live until the last reply
  // has come. The name is copied into the callback, which can therefore be reused for several
  // dispatches of one command.
  platform::InvokeReply for_command(std::string command) {
    return [this, command](Result<Json> r) {
      std::lock_guard lock(mutex);
      got.emplace_back(command, std::move(r));
      changed.notify_all();
    };
  }
  // Returns true once at least n replies are in, counted from the start of the test and not from
  // this call. The predicate is tested before sleeping, so replies that came earlier are not
  // missed. After 30 seconds without enough replies it returns false instead of hanging.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= n; });
  }
};

// Has no content because the state check only asks whether an instance of the registered type is
// managed by the shell.
struct ProbeManager {};

class DispatcherTest : public ::testing::Test {
 protected:
  // Declared before dispatcher_ because members are initialized in order of declaration and the
  // dispatcher is built from the shell.
  std::shared_ptr<platform::FakeShell> shell_ = platform::FakeShell::create();
  Dispatcher dispatcher_{shell_};
  Replies replies_;

  // Dispatches one call and returns its single reply (sync commands reply at once).
  Result<Json> call(const std::string& command, Json args, std::optional<std::vector<uint8_t>> raw = {}) {
    InvokeRequest request{"main", command, std::move(args), std::move(raw)};
    // Replies pile up over a test, so the count is taken first and the wait is for one more. This
    // expects no other reply to be outstanding: a late one from an earlier dispatch would be
    // mistaken for the answer to this call.
    const size_t before = replies_.got.size();
    // True means that the name is known and that a reply will come. The reply itself may still be
    // a failure, as for bad arguments or a command without a handler.
    EXPECT_TRUE(dispatcher_.dispatch(request, replies_.for_command(command)));
    EXPECT_TRUE(replies_.wait_for(before + 1));
    std::lock_guard lock(replies_.mutex);
    EXPECT_EQ(replies_.got.size(), before + 1) << "exactly one reply";
    return replies_.got.back().second;
  }

  // A handler that replies with its decoded arguments as JSON.
  void echo(std::string_view name) {
    // The handler keeps the name as a view, so the characters must outlive the dispatcher; the
    // tests pass string literals. Registration must succeed, which also shows that the name is in
    // the manifest.
    ASSERT_TRUE(dispatcher_.add(name, [name](platform::Shell&, const std::string& window, const Args& args) {
      Json out = Json::object();
      out["window"] = window;
      // find_command gives the position in command_specs(), or -1 for an unknown name. The name
      // was accepted by add(), which refuses names outside the manifest, so the index is valid
      // here.
      const auto& spec = command_specs()[find_command(name)];
      for (const auto& a : spec.args) {
        const std::string key(a.key);
        switch (a.kind) {
          case ArgKind::Bool: out[key] = args.flag(key); break;
          case ArgKind::String:
            // An absent optional argument is echoed as an explicit null, so the expected values
            // can show that it was read and found empty.
            if (a.optional) {
              auto v = args.get_optional<std::string>(key);
              out[key] = v ? Json(*v) : Json(nullptr);
            } else {
              out[key] = args.text(key);
            }
            break;
          case ArgKind::U16: case ArgKind::U32: case ArgKind::U64: case ArgKind::Size: {
            // Every unsigned width is fetched as 64 bits. The refusal of 70000 for a u16 channel
            // therefore comes from the declared kind and not from the type requested here.
            auto v = args.get_optional<uint64_t>(key);
            out[key] = v ? Json(*v) : Json(nullptr);
            break;
          }
          case ArgKind::I32: case ArgKind::I64: {
            auto v = args.get_optional<int64_t>(key);
            out[key] = v ? Json(*v) : Json(nullptr);
            break;
          }
          case ArgKind::F32: out[key] = args.get<float>(key); break;
          case ArgKind::F64: out[key] = args.get<double>(key); break;
          case ArgKind::StringList: out[key] = args.get<std::vector<std::string>>(key); break;
          // Echoed through to_string, which gives the canonical spelling: "INFO" goes in and
          // "info" comes out.
          case ArgKind::LogLevel: out[key] = settings::to_string(args.get<settings::LogLevel>(key)); break;
          // The name alone is enough to show that the whole record was decoded, and it keeps the
          // expected value short.
          case ArgKind::LlmConfig: out[key] = args.get<settings::LlmConfig>(key).name; break;
          // A kind without its own branch shows up as "?" in the reply, which makes a comparison
          // with a real value fail visibly.
          default: out[key] = "?"; break;
        }
      }
      return Result<Json>(out);
    }).has_value());
  }
};

TEST_F(DispatcherTest, OnlyTheExactNameIsKnown) {
  echo("set_log_level");
  for (const char* name : {"Set_log_level", "set_log_level ", " set_log_level", "set_log_leve", "SET_LOG_LEVEL", ""}) {
    bool replied = false;
    // For an unknown name dispatch returns false and leaves the callback alone, so answering is up
    // to the caller. command_not_found supplies the text for that.
    EXPECT_FALSE(dispatcher_.dispatch({"main", name, Json{{"level", "info"}}}, [&](Result<Json>) { replied = true; }))
        << name;
    EXPECT_FALSE(replied) << name;
  }
  // The name has 13 characters, and length 14 takes in the trailing NUL. A comparison that stopped
  // at the NUL, as C string functions do, would wrongly find the command.
  EXPECT_EQ(find_command(std::string_view("set_log_level\0", 14)), -1);
  // The name is repeated as it was received. Its trailing space plus the one before "not found"
  // gives the two spaces in the expected text.
  EXPECT_EQ(command_not_found("set_log_level "), "Command set_log_level  not found");
}

TEST_F(DispatcherTest, ArgumentsAreReadByTheManifestTypes) {
  // Both names are tied to the same type, so the single instance given to the shell below
  // satisfies both. Without them, commands that need these states would answer with a missing
  // state instead of showing how their arguments are read.
  dispatcher_.add_state<ProbeManager>("audioRecordingManager");
  dispatcher_.add_state<ProbeManager>("historyManager");
  shell_->manage(std::make_shared<ProbeManager>());
  for (auto name : {"set_log_level", "change_ptt_setting", "change_paste_delay_ms_setting", "set_selected_channel",
                    "change_audio_feedback_volume_setting", "change_word_correction_threshold_setting",
                    "change_external_script_path_setting", "get_history_entries", "update_custom_words",
                    "change_binding", "add_llm_config", "toggle_history_entry_saved"})
    echo(name);
  struct Case {
    const char* command;
    Json args;
    Result<Json> expected;
  };
  auto ok = [](Json j) { return Result<Json>(std::move(j)); };
  auto bad = [](std::string s) { return Result<Json>(fail(std::move(s))); };
  // A missing or null channel is accepted because it is optional, while a missing level is an
  // error. An array has no keys, so it reads like an empty object. Unrelated keys are ignored. A
  // number has to fit its declared type: 2.5 is the wrong type for u64, while -1 is the right type
  // with a value out of range, and the two messages differ accordingly.
  const Case cases[] = {
      {"set_log_level", Json::object(),
       bad("invalid args `level` for command `set_log_level`: command set_log_level missing required key level")},
      {"set_log_level", Json::array({"info"}),
       bad("invalid args `level` for command `set_log_level`: command set_log_level missing required key level")},
      {"set_log_level", {{"level", "INFO"}, {"unrelated", 1}}, ok({{"window", "main"}, {"level", "info"}})},
      {"set_log_level", {{"level", 0}},
       bad("invalid args `level` for command `set_log_level`: invalid value: integer `0`, expected a string or "
           "integer representing log level")},
      {"change_ptt_setting", {{"enabled", "yes"}},
       bad("invalid args `enabled` for command `change_ptt_setting`: invalid type: string \"yes\", expected a "
           "boolean")},
      {"change_ptt_setting", {{"enabled", nullptr}},
       bad("invalid args `enabled` for command `change_ptt_setting`: invalid type: null, expected a boolean")},
      {"change_paste_delay_ms_setting", {{"ms", -1}},
       bad("invalid args `ms` for command `change_paste_delay_ms_setting`: invalid value: integer `-1`, expected "
           "u64")},
      {"change_paste_delay_ms_setting", {{"ms", 2.5}},
       bad("invalid args `ms` for command `change_paste_delay_ms_setting`: invalid type: floating point `2.5`, "
           "expected u64")},
      {"set_selected_channel", {{"channel", 70000}},
       bad("invalid args `channel` for command `set_selected_channel`: invalid value: integer `70000`, expected u16")},
      {"set_selected_channel", {{"channel", nullptr}}, ok({{"window", "main"}, {"channel", nullptr}})},
      {"set_selected_channel", Json::object(), ok({{"window", "main"}, {"channel", nullptr}})},
      {"change_audio_feedback_volume_setting", {{"volume", 1e300}},
       bad("invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid value: floating point "
           "`1e+300`, expected a finite f32")},
      {"change_word_correction_threshold_setting", {{"threshold", 0.25}}, ok({{"window", "main"}, {"threshold", 0.25}})},
      {"change_external_script_path_setting", Json::object(), ok({{"window", "main"}, {"path", nullptr}})},
      {"change_external_script_path_setting", {{"path", "/bin/x"}}, ok({{"window", "main"}, {"path", "/bin/x"}})},
      {"get_history_entries", {{"cursor", -5}}, ok({{"window", "main"}, {"cursor", -5}, {"limit", nullptr}})},
      {"update_custom_words", {{"words", {"a", 1}}},
       bad("invalid args `words` for command `update_custom_words`: invalid type: integer `1`, expected a string")},
      // The declared name is not the key the UI sends.
      {"toggle_history_entry_saved", {{"entry_id", 1}},
       bad("invalid args `id` for command `toggle_history_entry_saved`: command toggle_history_entry_saved missing "
           "required key id")},
      // The first failing argument is the reply.
      {"change_binding", {{"binding", 3}},
       bad("invalid args `id` for command `change_binding`: command change_binding missing required key id")},
      {"add_llm_config", {{"config", {{"id", "c1"}, {"name", "Groq"}, {"provider_type", "groq"}, {"endpoint", ""}, {"api_key", "k"},
                   {"model", "m"}, {"prompt", ""}, {"keywords", ""}, {"enabled", true}}}},
       ok({{"window", "main"}, {"config", "Groq"}})},
  };
  for (const auto& c : cases) {
    auto got = call(c.command, c.args);
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.command << " " << c.args.dump();
    // Results are compared only when both sides agree on success or failure. A disagreement has
    // already been reported, and reading the value or the error of the wrong side would be an
    // error of its own.
    if (got && c.expected) {
      // Comparing the dumped text is stricter than comparing JSON values, because nlohmann treats
      // 1 and 1.0 as equal while their texts differ.
      EXPECT_EQ(got->dump(), c.expected->dump()) << c.command;
    } else if (!got && !c.expected) {
      // The whole message is pinned, so rewording an error in the dispatcher means changing the
      // cases above.
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST_F(DispatcherTest, FloatsKeepTheirWidth) {
  echo("change_audio_feedback_volume_setting");
  // 0.1 has no exact binary form, and its nearest float, about 0.1000000015, differs from its
  // nearest double.
  auto got = call("change_audio_feedback_volume_setting", {{"volume", 0.1}});
  ASSERT_TRUE(got) << got.error();
  // The handler reads a float and the JSON stores it widened to a double. The expected value takes
  // the same path; comparing with plain 0.1 would fail.
  EXPECT_EQ((*got)["volume"].get<double>(), static_cast<double>(0.1f));
}

TEST_F(DispatcherTest, ABytesPayloadIsRefusedForTheFirstKey) {
  echo("set_log_level");
  // The JSON arguments are null and the content comes as raw bytes. There is no object to look a
  // key up in, so reading stops at the first declared argument and names it.
  auto got = call("set_log_level", nullptr, std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "invalid args `level` for command `set_log_level`: command set_log_level expected a value for key level "
            "but the IPC call used a bytes payload");
  // A command without arguments ignores whatever it was sent.
  echo("is_portable");
  // With no declared arguments there is no key to fail on, so the bytes payload goes unnoticed and
  // the handler runs.
  EXPECT_TRUE(call("is_portable", nullptr, std::vector<uint8_t>{1}));
}

TEST_F(DispatcherTest, ACommandWithoutHandlerReadsItsArgumentsThenIsNotAvailable) {
  // The command is in the manifest but nothing was registered for it. dispatch() still accepts it,
  // and the caller gets a failure reply instead of the "not found" of an unknown name.
  EXPECT_EQ(call("initialize_shortcuts", Json::object()).error(), "initialize_shortcuts is not available in this build");
  EXPECT_EQ(call("start_tovik_keys_recording", Json::object()).error(),
            "invalid args `bindingId` for command `start_tovik_keys_recording`: command start_tovik_keys_recording "
            "missing required key bindingId");
  // With the argument supplied, the same command gets past the reading step and only then reports
  // the missing handler. The two calls together fix the order of the checks.
  EXPECT_EQ(call("start_tovik_keys_recording", {{"bindingId", "transcribe"}}).error(),
            "start_tovik_keys_recording is not available in this build");
  EXPECT_FALSE(dispatcher_.has_handler("initialize_shortcuts"));
}

TEST_F(DispatcherTest, AStateNeverRegisteredIsNamedWithTheCommand) {
  // Ties the state name to a type but supplies no instance. That comes from manage() on the shell,
  // further down.
  dispatcher_.add_state<ProbeManager>("transcriptionManager");
  bool ran = false;
  ASSERT_TRUE(dispatcher_.add("get_model_load_status", [&](platform::Shell&, const std::string&, const Args&) {
    ran = true;
    return Result<Json>(Json::object());
  }));
  auto got = call("get_model_load_status", Json::object());
  ASSERT_FALSE(got);
  // Looks for the two quoted names only, so the rest of the wording may change. Both are needed to
  // tell which state is missing and which command asked for it.
  EXPECT_NE(got.error().find("`transcriptionManager`"), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("`get_model_load_status`"), std::string::npos) << got.error();
  // The check comes before the handler, so a handler may take for granted that its declared states
  // exist.
  EXPECT_FALSE(ran);
  // Supplying the instance after registration is enough, because the state is looked up at each
  // call. The same command now succeeds without being added again.
  shell_->manage(std::make_shared<ProbeManager>());
  EXPECT_TRUE(call("get_model_load_status", Json::object()));
  EXPECT_TRUE(ran);
}

TEST_F(DispatcherTest, HandlerFaultsBecomeTheirFailureReply) {
  // An exception does not leave the dispatcher. It becomes a failure reply built from the command
  // name and what(), as in "get_app_dir_path failed: disk on fire".
  ASSERT_TRUE(dispatcher_.add("get_app_dir_path", [](platform::Shell&, const std::string&, const Args&) -> Result<Json> {
    throw std::runtime_error("disk on fire");
  }));
  // Asking for an argument the command does not declare is a fault of the handler, not a crash.
  ASSERT_TRUE(dispatcher_.add("get_log_dir_path", [](platform::Shell&, const std::string&, const Args& args) {
    return Result<Json>(args.text("level"));
  }));
  // A failure that the handler returns itself is passed on unchanged, without the "failed:" prefix
  // that a thrown exception gets.
  ASSERT_TRUE(dispatcher_.add("trigger_update_check", [](platform::Shell&, const std::string&, const Args&) {
    return Result<Json>(fail("event refused"));
  }));
  EXPECT_EQ(call("get_app_dir_path", nullptr).error(), "get_app_dir_path failed: disk on fire");
  EXPECT_NE(call("get_log_dir_path", nullptr).error().find("level"), std::string::npos);
  EXPECT_EQ(call("trigger_update_check", nullptr).error(), "event refused");
}

TEST_F(DispatcherTest, ACommandWithoutResultRepliesNull) {
  // The manifest declares no result for this command, so the value returned here is dropped and
  // the reply is null. A handler cannot send data through such a command.
  ASSERT_TRUE(dispatcher_.add("cancel_operation", [](platform::Shell&, const std::string&, const Args&) {
    return Result<Json>(Json("ignored"));
  }));
  EXPECT_EQ(call("cancel_operation", nullptr)->dump(), "null");
}

TEST_F(DispatcherTest, RegistrationTakesManifestNamesOnce) {
  auto handler = [](platform::Shell&, const std::string&, const Args&) { return Result<Json>(nullptr); };
  // A name outside the manifest is refused at registration, so a misspelled handler is noticed
  // there and not at the first call.
  EXPECT_FALSE(dispatcher_.add("no_such_command", handler));
  EXPECT_TRUE(dispatcher_.add("is_laptop", handler));
  // A second handler for the same name is refused instead of silently replacing the first.
  EXPECT_FALSE(dispatcher_.add("is_laptop", handler));
}

TEST_F(DispatcherTest, SyncCommandsReplyOnTheCallingThreadBeforeDispatchReturns) {
  echo("is_portable");
  // Plain variables are enough here, since the reply has to run on this thread and before dispatch
  // returns. There is deliberately no wait before the checks below.
  std::thread::id replied_on;
  bool replied = false;
  EXPECT_TRUE(dispatcher_.dispatch({"main", "is_portable", nullptr}, [&](Result<Json>) {
    replied_on = std::this_thread::get_id();
    replied = true;
  }));
  EXPECT_TRUE(replied);
  EXPECT_EQ(replied_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncCommandsReplyFromThePoolPossiblyOutOfOrder) {
  std::mutex m;
  std::condition_variable cv;
  bool second_replied = false;
  std::thread::id main_thread = std::this_thread::get_id(), first_thread, second_thread;
  // The first waits until the second has replied, so the replies come in the opposite order.
  ASSERT_TRUE(dispatcher_.add("get_current_model", [&](platform::Shell&, const std::string&, const Args&) {
    std::unique_lock lock(m);
    // With a single worker the second call could not start. The time limit then lets the first one
    // go on, and the test fails on the order of replies instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return second_replied; });
    first_thread = std::this_thread::get_id();
    return Result<Json>("first");
  }));
  ASSERT_TRUE(dispatcher_.add("is_model_loading", [&](platform::Shell&, const std::string&, const Args&) {
    second_thread = std::this_thread::get_id();
    return Result<Json>(false);
  }));
  auto first = replies_.for_command("get_current_model");
  auto second = replies_.for_command("is_model_loading");
  EXPECT_TRUE(dispatcher_.dispatch({"main", "get_current_model", nullptr}, first));
  // Records the reply before raising the flag. The first handler can only go on after the flag, so
  // the entry of the second is already in the list when the first one replies.
  EXPECT_TRUE(dispatcher_.dispatch({"main", "is_model_loading", nullptr}, [&](Result<Json> r) {
    second(std::move(r));
    std::lock_guard lock(m);
    second_replied = true;
    cv.notify_all();
  }));
  // Also makes the thread ids readable here: each was stored before its reply was recorded under
  // the mutex that this wait takes.
  ASSERT_TRUE(replies_.wait_for(2));
  EXPECT_EQ(replies_.got[0].first, "is_model_loading");
  EXPECT_EQ(replies_.got[1].first, "get_current_model");
  EXPECT_NE(first_thread, main_thread);
  EXPECT_NE(second_thread, main_thread);
}

TEST_F(DispatcherTest, LongAsyncCommandsDoNotHoldBackAShortOne) {
  // Eight calls that run until released, more than the pool keeps (downloads, file
  // transcriptions): the one that releases them still runs, as a cancel must.
  struct Gate {
    // Guards released. The handlers and the test body both wait on the same condition variable.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void release() {
      std::lock_guard lock(m);
      released = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();  // outlives the test body if a handler is still running
  ASSERT_TRUE(dispatcher_.add("get_current_model", [gate](platform::Shell&, const std::string&, const Args&) {
    std::unique_lock lock(gate->m);
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
    return Result<Json>("m");
  }));
  // Opens the gate for the eight waiting calls, so it only helps if it gets a thread while they
  // still hold theirs.
  ASSERT_TRUE(dispatcher_.add("get_available_accelerators", [gate](platform::Shell&, const std::string&, const Args&) {
    gate->release();
    return Result<Json>(Json::object());
  }));
  auto long_reply = replies_.for_command("get_current_model");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(dispatcher_.dispatch({"main", "get_current_model", nullptr}, long_reply));
  EXPECT_TRUE(dispatcher_.dispatch({"main", "get_available_accelerators", nullptr},
                                   replies_.for_command("get_available_accelerators")));
  bool short_ran = false;
  {
    // Without room for it, the short call would wait for a long one's own 30 s time-out.
    std::unique_lock lock(gate->m);
    // The 10 seconds are well below the 30 that a blocked call waits. If the short call were
    // queued behind the long ones, it could start only after their time-out at 30, and this check
    // would have failed at 10.
    short_ran = gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
  }
  EXPECT_TRUE(short_ran);
  // Repeated in case the short call did not run, so that the long calls end now and the wait below
  // does not have to sit through their time-outs.
  gate->release();
  // Eight long replies and one short one.
  ASSERT_TRUE(replies_.wait_for(9));
  std::lock_guard lock(replies_.mutex);
  for (const auto& [command, result] : replies_.got) EXPECT_TRUE(result) << command;
}

TEST_F(DispatcherTest, AsyncWorkTakenBeforeShutdownFinishesAndLaterWorkIsRefused) {
  ASSERT_TRUE(dispatcher_.add("get_current_model", [](platform::Shell&, const std::string&, const Args&) {
    return Result<Json>("m");
  }));
  auto reply = replies_.for_command("get_current_model");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(dispatcher_.dispatch({"main", "get_current_model", nullptr}, reply));
  dispatcher_.shutdown();
  // Read directly after shutdown() without waiting, so shutdown() may return only when all eight
  // accepted calls have replied.
  EXPECT_EQ(replies_.got.size(), 8u);
  // The command is still known after shutdown, so dispatch returns true. The refusal arrives
  // through the callback like any other failure.
  EXPECT_TRUE(dispatcher_.dispatch({"main", "get_current_model", nullptr}, reply));
  // Again there is no wait: the refusal has to be delivered before dispatch returns, since the
  // call is no longer handed to the pool.
  ASSERT_EQ(replies_.got.size(), 9u);
  EXPECT_FALSE(replies_.got.back().second);
}

}  // namespace
}  // namespace murvelle::ipc
