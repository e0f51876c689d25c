// The history commands through the real dispatcher, on real database and recording files.
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "audio_toolkit/audio/wav.hpp"
#include "commands/history/history_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "managers/history/history_fixture.hpp"

namespace murvelle::commands {
namespace {

namespace hc = history_commands;
using platform::Json;
using settings::RecordingRetentionPeriod;

// Each test sends a command by name through call(), which goes to the fake shell's invoke, on to
// the handler set below, then to the dispatcher and the registered history command. The commands
// work on the real database and recording files of the base fixture, so a test checks the reply
// text, the rows, the files and the announced events side by side.
class HistoryCommands : public history::testing::HistoryFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(register_history_commands(dispatcher));
    // The one assignment hands the manager to the shell and also keeps it in `made`, so tests can
    // call the very object that the shell manages.
    shell->manage(made = make().value());
    // dispatch() takes the reply by move, so a copy is set aside first. When dispatch() returns
    // false for an unknown command, that copy still answers the caller, and invoke() gets an error
    // instead of no reply at all.
    shell->set_invoke_handler([this](const platform::InvokeRequest& request, platform::InvokeReply reply) {
      auto not_found = reply;
      if (!dispatcher.dispatch(request, std::move(reply))) not_found(fail(ipc::command_not_found(request.command)));
    });
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(shell->create_window(main));
    // With retention at Never, rows that a test adds stay until the test itself removes them or
    // changes the setting. The retention tests also rely on this starting value.
    retention(RecordingRetentionPeriod::Never);
  }
  // Shuts the dispatcher down while the base fixture's shell and manager still exist.
  void TearDown() override { dispatcher.shutdown(); }

  // Folds success and failure into one string, so a single comparison covers both: a reply gives
  // its JSON text, with "null" for a command that returns nothing, and a failure gives "error: "
  // plus the message.
  std::string call(const std::string& command, Json args = Json::object()) {
    auto r = shell->invoke("main", command, std::move(args));
    return r ? r->dump() : "error: " + r.error();
  }
  // The ids of a page reply, and its has_more.
  static std::string shape(const std::string& reply) {
    // Takes a successful reply, since an "error: ..." text is not JSON. Entries 3 and 2 with more
    // to come give "3,2,more", and an empty last page gives just "end".
    auto j = Json::parse(reply);
    std::string out;
    for (const auto& e : j["entries"]) out += std::to_string(e["id"].get<int64_t>()) + ",";
    return out + (j["has_more"].get<bool>() ? "more" : "end");
  }

  ipc::Dispatcher dispatcher{shell};
};

TEST_F(HistoryCommands, PagesByIdNewestFirstAndOnlyDictations) {
  EXPECT_EQ(call("get_history_entries", {{"limit", 30}}), R"({"entries":[],"has_more":false})");
  EXPECT_EQ(call("get_history_entries", {{"cursor", 5}, {"limit", nullptr}}), R"({"entries":[],"has_more":false})");
  EXPECT_EQ(call("get_history_entries"), R"({"entries":[],"has_more":false})");
  for (int i = 1; i <= 45; ++i) add_row(i);
  // The newest row has the source "file". It must show up on no page, so the expected lists below
  // start at 45 and not at 46.
  add_row(46, false, "file");
  // Hides the fixture's ids() inside this test and writes the same form as shape(): ids(3, 1)
  // gives "3,2,1,", trailing comma included.
  auto ids = [](int from, int to) {
    std::string s;
    for (int i = from; i >= to; --i) s += std::to_string(i) + ",";
    return s;
  };
  struct Case {
    Json args;
    std::string shape;
  };
  // The cursor is exclusive: a limit of 30 gives 45 down to 16, and cursor 16 goes on with 15 down
  // to 1. A limit of 45 fills the page exactly and still says "end", so has_more depends on a
  // further row and not on a full page. A limit of 0 returns no rows but still tells whether any
  // lie below the cursor. A cursor without a limit is ignored and gives the whole list.
  const Case cases[] = {
      {{{"limit", 30}}, ids(45, 16) + "more"},
      {{{"limit", 30}, {"cursor", 16}}, ids(15, 1) + "end"},
      {{{"limit", 0}}, "more"},
      {{{"limit", 0}, {"cursor", 1}}, "end"},
      {{{"limit", 1000}}, ids(45, 1) + "end"},
      {{{"cursor", 10}}, ids(45, 1) + "end"},
      {{{"limit", 30}, {"cursor", 1}}, "end"},
      {{{"limit", 45}}, ids(45, 1) + "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(call("get_history_entries", c.args)), c.shape) << c.args.dump();
  // Adds 114 dictations to the first 45, which makes 159. A limit of 1000 must then be cut to 100
  // entries; the earlier case with 1000 could not show this, having just 45 rows to return.
  for (int i = 47; i <= 160; ++i) add_row(i);
  EXPECT_EQ(Json::parse(call("get_history_entries", {{"limit", 1000}}))["entries"].size(), 100u);
}

TEST_F(HistoryCommands, RefusedArgumentsDoNoWork) {
  add_row(1);
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  const Case cases[] = {
      {"get_history_entries", {{"limit", -1}}, "limit"},
      {"get_history_entries", {{"limit", 2.5}}, "limit"},
      {"get_history_entries", {{"cursor", "10"}}, "cursor"},
      {"toggle_history_entry_saved", Json::object(), "id"},
      {"delete_history_entry", {{"id", "1"}}, "id"},
      {"update_history_limit", {{"limit", -5}}, "limit"},
  };
  // Calling rfind with position 0 tests for a prefix, because the rest of the message, which
  // describes the type problem, is left open. The fixed part has to name both the argument and the
  // command.
  for (const auto& c : cases) {
    const std::string reply = call(c.command, c.args);
    EXPECT_EQ(reply.rfind(fmt::format("error: invalid args `{}` for command `{}`: ", c.key, c.command), 0), 0u)
        << reply;
  }
  // The row is still there and no event was sent, so the refusal came before the command touched
  // anything. add_row() announces nothing itself, which is why the event list can be compared with
  // empty.
  EXPECT_EQ(ids().size(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(HistoryCommands, ToggleAndDeleteAnnounceTheirIds) {
  const int64_t id = add_row(1);
  EXPECT_EQ(call("toggle_history_entry_saved", {{"id", id}}), "null");
  EXPECT_EQ(scalar("SELECT saved AS v FROM transcription_history"), 1);
  EXPECT_EQ(call("toggle_history_entry_saved", {{"id", id}}), "null");
  EXPECT_EQ(scalar("SELECT saved AS v FROM transcription_history"), 0);
  // The two commands treat an unknown id differently. Toggling id 99 fails and adds no event,
  // while deleting id 77 below replies "null" and is announced like a real deletion.
  EXPECT_EQ(call("toggle_history_entry_saved", {{"id", 99}}), "error: Query returned no rows");
  EXPECT_EQ(call("delete_history_entry", {{"id", id}}), "null");
  EXPECT_FALSE(std::filesystem::exists(recordings() / "rec-1.wav"));
  EXPECT_EQ(call("delete_history_entry", {{"id", 77}}), "null");
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"action":"toggled","id":1})", R"({"action":"toggled","id":1})",
                                                R"({"action":"deleted","id":1})", R"({"action":"deleted","id":77})"}));
}

TEST_F(HistoryCommands, AFailedRowDeleteKeepsTheRecording) {
  const int64_t id = add_row(1);
  // The trigger makes SQLite abort the row's deletion with the text "busy", which has to come back
  // as the command's error. The recording that is still on disk shows that a file does not go when
  // its row cannot.
  sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'busy'); END");
  EXPECT_EQ(call("delete_history_entry", {{"id", id}}), "error: busy");
  EXPECT_TRUE(std::filesystem::exists(recordings() / "rec-1.wav"));
  EXPECT_TRUE(events().empty());
}

TEST_F(HistoryCommands, AnUnmappableRowIsSkippedInListsAndCanBeDeleted) {
  const int64_t good = add_row(1), bad = add_row(2);
  // Rewrites the table's stored definition so that title accepts NULL. With the NOT NULL rule in
  // place the update below would be refused, and the row that cannot be turned into an entry could
  // not be made.
  sql("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'title TEXT NOT NULL', 'title TEXT') "
      "WHERE name = 'transcription_history'; PRAGMA writable_schema = OFF;");
  sql("UPDATE transcription_history SET title = NULL WHERE id = " + std::to_string(bad));
  // The bad row is the newer one, so it would come first on the page. It is left out without
  // failing the request or counting as a further entry, and the good row is still listed.
  EXPECT_EQ(shape(call("get_history_entries", {{"limit", 30}})), std::to_string(good) + ",end");
  EXPECT_EQ(call("delete_history_entry", {{"id", bad}}), "null");
  EXPECT_EQ(ids(), std::vector<int64_t>{good});
  EXPECT_FALSE(std::filesystem::exists(recordings() / "rec-2.wav"));
}

TEST_F(HistoryCommands, AudioPathsAreSinglePlainNames) {
  // The name is joined to the recordings folder without a check that the file exists, as this test
  // creates none. The expected path goes through Json so that its quotes and escapes match the
  // reply.
  EXPECT_EQ(call("get_audio_file_path", {{"fileName", "murvelle-9.wav"}}),
            Json((recordings() / "murvelle-9.wav").string()).dump());
  // Both kinds of slash and a drive prefix are refused, as are the dot names and the empty name,
  // so that a name cannot lead out of the recordings folder or stand for the folder itself.
  for (const char* name : {"..", ".", "a/b", "a\\b", "C:x", "", "/etc/passwd"})
    EXPECT_EQ(call("get_audio_file_path", {{"fileName", name}}), "error: Invalid file path") << name;
}

TEST_F(HistoryCommands, RetentionChangesStoreThenApply) {
  for (int i = 1; i <= 3; ++i) add_row(i);
  // Period names are matched by exact case in their stored form, such as "preserve_limit" below.
  // The capitalised "Never" is refused and the setting stays as it was.
  EXPECT_EQ(call("update_recording_retention_period", {{"period", "Never"}}), "error: Invalid retention period: Never");
  EXPECT_EQ(settings::load_settings(*shell).recording_retention_period, RecordingRetentionPeriod::Never);
  // The limit of 0 is stored but removes nothing while the period is Never. The switch to
  // preserve_limit then applies that stored 0 at once, and all three rows go.
  EXPECT_EQ(call("update_history_limit", {{"limit", 0}}), "null");
  EXPECT_EQ(settings::load_settings(*shell).history_limit, 0u);
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(call("update_recording_retention_period", {{"period", "preserve_limit"}}), "null");
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(events().empty());  // the pages see the removals at their next load
}

TEST_F(HistoryCommands, ARetentionChangeThatCannotBeSavedRemovesNothing) {
  for (int i = 1; i <= 3; ++i) add_row(i);
  const auto file = *settings::settings_store_path(*shell);
  // The file's place is taken by a folder: no write can replace it.
  std::filesystem::remove(file);
  // The inner folder keeps the one at the file's path from being empty, so a plain remove could
  // not clear the way for a new settings file either.
  std::filesystem::create_directories(file / "occupied");
  // Just the first element spells out its type. The braces of the second take no part in deducing
  // the list's type, so the first has to stay explicit.
  for (const auto& [command, args] : {std::pair<const char*, Json>{"update_history_limit", {{"limit", 0}}},
                                      {"update_recording_retention_period", {{"period", "days3"}}}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, args).rfind("error: Failed to save settings to disk: ", 0), 0u);
  }
  EXPECT_EQ(settings::load_settings(*shell).history_limit, 5u);
  // Both new values would remove rows if they were applied, so three remaining rows show that the
  // removal waits for a successful save.
  EXPECT_EQ(ids().size(), 3u);
  std::filesystem::remove_all(file);
}

// Calls the retry function directly with a scripted transcriber, so that a test decides what the
// engine hears, returns or throws. The manager, the database and the recording file stay real.
class Retry : public HistoryCommands {
 protected:
  // A stored dictation whose transcription failed, with a recording of `samples`.
  int64_t failed_dictation(std::vector<float> samples, bool requested = false) {
    clock = 1700000000;
    auto e = made->save_transcription("take.wav", "", requested, std::nullopt, std::nullopt).value();
    EXPECT_TRUE(audio_toolkit::write_wav_file((recordings() / "take.wav").string(), std::move(samples)));
    // Marks the entry as saved, which gives the later comparisons a flag that differs from a plain
    // entry and has to survive the retry.
    sql("UPDATE transcription_history SET saved = 1");
    return e.id;
  }
  // The transcriber is made of two callables: the first stands for loading the model and just
  // counts its calls, the second turns samples into text. pass_through takes the place of the
  // rewriting step.
  Result<Json> retry(int64_t id, std::function<Result<std::string>(std::vector<float>)> transcribe) {
    hc::Transcriber t{[this] { ++loads; }, std::move(transcribe)};
    return hc::retry_history_entry_transcription(*made, t, hc::pass_through, id);
  }
  // Reads entry 1, the id the first save gets in a fresh database. value() opens the Result and
  // leaves an optional, so a deleted entry gives "none" and not a failure.
  std::string row() {
    auto e = made->get_entry_by_id(1).value();
    return e ? history::to_json_text(*e) : "none";
  }
  int loads = 0;
};

TEST_F(Retry, ReplacesTheTextsAndKeepsTheRest) {
  const int64_t id = failed_dictation(std::vector<float>(1600, 0.25f), true);
  const std::string before = row();
  size_t got = 0;
  auto r = retry(id, [&](std::vector<float> s) -> Result<std::string> {
    got = s.size();
    return std::string("hello. world!");
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "null");
  EXPECT_EQ(got, 1600u);
  EXPECT_EQ(loads, 1);
  auto after = made->get_entry_by_id(id).value().value();
  EXPECT_EQ(after.transcription_text, "hello. world!");
  // The expected entry is the old JSON with one field replaced, so a change to any other field
  // fails here, including one added to the entry later.
  EXPECT_EQ(history::to_json_text(after), [&] {
    auto j = Json::parse(before);
    j["transcription_text"] = "hello. world!";
    return j.dump();
  }());
  ASSERT_EQ(events().size(), 2u);  // added, then updated
  EXPECT_EQ(events().back(), R"({"action":"updated","entry":)" + history::to_json_text(after) + "}");
}

TEST_F(Retry, FailuresLeaveTheEntryAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<Result<std::string>(std::vector<float>)> transcribe;
    std::string error;
  };
  const int64_t id = failed_dictation(std::vector<float>(800, 0.1f));
  const auto speak = [](std::vector<float>) -> Result<std::string> { return std::string("text"); };
  // Each error is compared as a prefix, because load failures end in a varying detail. For the cut
  // file, 800 samples of two bytes take 1600 bytes after the 44-byte header; keeping 1599 leaves
  // half of the last sample. The last three cases leave the file alone and let the transcriber
  // return no text, fail or throw.
  const std::vector<Case> cases{
      {"no samples", [&] { ASSERT_TRUE(audio_toolkit::write_wav_file((recordings() / "take.wav").string(), {})); },
       speak, "Recording has no audio samples"},
      {"not a wav", [&] { history::testing::write_file(recordings() / "take.wav", "not audio at all"); }, speak,
       "Failed to load audio: "},
      {"missing", [&] { std::filesystem::remove(recordings() / "take.wav"); }, speak, "Failed to load audio: "},
      {"cut inside a sample", [&] { std::filesystem::resize_file(recordings() / "take.wav", 44 + 1599); }, speak,
       "Failed to load audio: "},
      {"silence", [] {}, [](std::vector<float>) -> Result<std::string> { return std::string(); },
       "Recording contains no speech"},
      {"engine", [] {}, [](std::vector<float>) -> Result<std::string> { return fail("Model is not loaded"); },
       "Model is not loaded"},
      {"panic", [] {}, [](std::vector<float>) -> Result<std::string> { throw std::runtime_error("boom"); },
       "Transcription task panicked: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases damage or remove the recording, so each round starts by writing a good one,
    // and prepare() then spoils it as its case needs.
    ASSERT_TRUE(audio_toolkit::write_wav_file((recordings() / "take.wav").string(), std::vector<float>(800, 0.1f)));
    c.prepare();
    const std::string before = row();
    const size_t sent = events().size();
    auto r = retry(id, c.transcribe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    // The shared prefix alone would tell the user nothing, so some detail has to follow it.
    if (c.error == "Failed to load audio: ") {
      EXPECT_GT(r.error().size(), c.error.size());
    }
    EXPECT_EQ(row(), before);
    EXPECT_EQ(events().size(), sent);
  }
  EXPECT_EQ(retry(7, speak).error(), "History entry 7 not found");
  // Deleted while its recording was being transcribed: nothing stored, nothing announced.
  const size_t sent = events().size();
  // The row is deleted inside the transcription step, after the entry was found and its samples
  // were loaded. The store that follows meets no row and has to give the same error as an id that
  // was unknown from the start.
  auto late = retry(id, [&](std::vector<float>) -> Result<std::string> {
    sql("DELETE FROM transcription_history");
    return std::string("late");
  });
  EXPECT_EQ(late.error(), "History entry 1 not found");
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(events().size(), sent);
}

}  // namespace
}  // namespace murvelle::commands
