/*
 * Drives the transcription library's wrapper against a scripted library and compares results,
 * error texts and the recorded call trace. The usual path is to initialise the backends, load a
 * model file, then hand that model to create_library_session, whose object does the runs and
 * streams and frees everything at the end. FakeEnv objects set what the library answers and stop
 * doing so when they leave scope, so a failure placed in an inner block does not reach the calls
 * after it. Tests that compare the whole trace clear it first, which leaves only the calls under
 * test.
 */
#include "transcribe_library/transcribe_library.hpp"

#include <gtest/gtest.h>

#include "managers/transcription/fake_library.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::transcription {
namespace {

using test::FakeEnv;

class TranscribeLibraryTest : public test::FakeLibraryTest {
 protected:
  // Returns null on failure, so callers assert the result before using it. The checks here are
  // EXPECT because ASSERT returns without a value and cannot be used in a function that returns
  // one.
  std::shared_ptr<LibraryModel> load() {
    EXPECT_EQ(lib_->api().init_backends_default(), TRANSCRIBE_OK);
    auto model = load_library_model_file(lib_, model_path_, BackendKind::Auto, nullptr);
    EXPECT_TRUE(model) << model.error();
    if (!model) return nullptr;
    // The session takes the model over; after the move the local result no longer holds anything
    // to use.
    auto session = create_library_session(std::move(*model));
    EXPECT_TRUE(session) << session.error();
    return session ? *session : nullptr;
  }
};

TEST_F(TranscribeLibraryTest, OpenReportsWhatIsMissing) {
  auto missing = TranscribeLibrary::open(dir_ / "libnone.so");
  ASSERT_FALSE(missing);
  // Only the start of the message is fixed; what follows the colon is the reason for the load
  // failure and may differ between systems.
  EXPECT_TRUE(missing.error().starts_with("cannot load " + (dir_ / "libnone.so").string() + ": "))
      << missing.error();
}

// Runs without the fixture: nothing may be loaded before open_default looks.
TEST(TranscribeLibraryDefault, SearchesTheLibraryPathButNeverTheCurrentDirectory) {
  namespace fs = std::filesystem;
  fs::path fake = MURVELLE_FAKE_LIBRARY;
  murvelle::testing::TempDir cwd_dir{"library_cwd"};
  const fs::path cwd_copy = cwd_dir.path();
  // A loadable copy under the name being searched for makes the negative check meaningful: looking
  // in the current directory would succeed.
  fs::copy_file(fake, cwd_copy / kLibraryFileName);
  fs::path previous = fs::current_path();
  fs::current_path(cwd_copy);
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  // The text is copied because setenv may invalidate the pointer getenv returned. An unset
  // variable is kept apart from an empty one, so that it can be unset again afterwards.
  std::optional<std::string> saved_path = saved ? std::optional<std::string>(saved) : std::nullopt;
  {
    // An empty entry and a dot both mean the current directory to the system's loader, and the
    // third entry is relative to it. None of the three may lead to the copy.
    setenv("LD_LIBRARY_PATH", ":.:relative", 1);
    auto from_cwd = TranscribeLibrary::open_default();
    EXPECT_FALSE(from_cwd) << from_cwd.value()->path();
    if (!from_cwd) {
      EXPECT_EQ(from_cwd.error(), "libtranscribe.so not found beside the program or on the library search path");
    }
    // A relative entry is passed over without ending the search: the absolute folder after it is
    // still tried.
    setenv("LD_LIBRARY_PATH", ("relative:" + fake.parent_path().string()).c_str(), 1);
    auto from_path = TranscribeLibrary::open_default();
    ASSERT_TRUE(from_path) << from_path.error();
    EXPECT_EQ((*from_path)->path(), fake.parent_path() / kLibraryFileName);
  }
  if (saved_path) {
    setenv("LD_LIBRARY_PATH", saved_path->c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
  // The working directory belongs to the whole process, so later tests would otherwise start in
  // the temporary folder.
  fs::current_path(previous);
}

// An error text is the operation, the library's message and the number in brackets. Status 99 has
// no scripted message, so "status 99" stands in for it and the number appears twice. check gives
// the same text for a failure and plain success for TRANSCRIBE_OK.
TEST_F(TranscribeLibraryTest, StatusMessages) {
  EXPECT_EQ(lib_->error_text("model_load_file", 5), "model_load_file: scripted failure (status 5)");
  EXPECT_EQ(lib_->error_text("run", 99), "run: status 99 (status 99)");
  EXPECT_TRUE(lib_->check("run", TRANSCRIBE_OK));
  EXPECT_EQ(lib_->check("run", 7).error(), "run: scripted failure (status 7)");
}

TEST_F(TranscribeLibraryTest, VersionCheck) {
  // A suffix after "-" or "+" is ignored, but what comes before it must be exactly 0.2.0: a newer
  // patch number, a fourth part, a leading "v" and an empty version are all refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.2.0", true}, {"0.2.0-rc1", true}, {"0.2.0+cuda", true}, {"0.2.1", false}, {"0.2.0.1", false},
      {"v0.2.0", false}, {"", false}};
  for (const auto& [version, ok] : cases) {
    FakeEnv env("VERSION", version);
    auto checked = lib_->check_version();
    EXPECT_EQ(checked.has_value(), ok) << version;
    if (!ok) {
      EXPECT_EQ(checked.error(), "loaded transcribe library is " + version +
                                     ", but these bindings were generated for 0.2.0 (base versions must match "
                                     "pre-1.0)");
    }
  }
}

TEST_F(TranscribeLibraryTest, LoadPassesBackendAndDevice) {
  // Semicolons separate devices and bars separate their fields. The second entry has index 1, and
  // its description and id are what bound_device must report below.
  FakeEnv devices("DEVICES", "0|cpu|CPU|||0;1|gpu|GPU|Big GPU|uuid-1|8589934592");
  ASSERT_EQ(lib_->api().init_backends_default(), TRANSCRIBE_OK);
  auto model = load_library_model_file(lib_, model_path_, BackendKind::Cpu, lib_->api().device_get(1));
  ASSERT_TRUE(model) << model.error();
  // Backend and device are passed on as given, even though the CPU backend is paired here with a
  // GPU device.
  EXPECT_EQ(trace().back(), "model_load_file " + model_path_.string() + " backend=1 device=1");
  auto session = create_library_session(std::move(*model));
  ASSERT_TRUE(session);
  auto bound = (*session)->bound_device();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->description, "Big GPU");
  EXPECT_EQ(bound->id, "uuid-1");
}

TEST_F(TranscribeLibraryTest, LoadFailures) {
  ASSERT_EQ(lib_->api().init_backends_default(), TRANSCRIBE_OK);
  {
    FakeEnv status("LOAD_STATUS", "5");
    auto model = load_library_model_file(lib_, model_path_, BackendKind::Auto, nullptr);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "model_load_file: scripted failure (status 5)");
  }
  // The byte 0xff never occurs in UTF-8. The escape ends at the dot, which is not a hex digit.
  auto bad_utf8 = load_library_model_file(lib_, dir_ / "bad\xff.gguf", BackendKind::Auto, nullptr);
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().starts_with("non-UTF-8 path: ")) << bad_utf8.error();

  // A failed session frees the model it was given.
  FakeEnv status("SESSION_STATUS", "6");
  auto model = load_library_model_file(lib_, model_path_, BackendKind::Auto, nullptr);
  ASSERT_TRUE(model);
  clear_trace();
  auto session = create_library_session(std::move(*model));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "session_init: scripted failure (status 6)");
  // With the trace cleared after loading, the single entry also shows that session_free is not
  // called for a session that never came to be.
  EXPECT_EQ(trace(), std::vector<std::string>{"model_free"});
}

TEST_F(TranscribeLibraryTest, SessionIsFreedBeforeTheModel) {
  auto model = load();
  ASSERT_TRUE(model);
  clear_trace();
  // This drops the last reference, so both frees happen here, in the order the next line checks.
  model.reset();
  EXPECT_EQ(trace(), (std::vector<std::string>{"session_free", "model_free"}));
}

TEST_F(TranscribeLibraryTest, ModelTextsAndCapabilities) {
  FakeEnv arch("ARCH", "canary"), variant("VARIANT", "180m\xff"), langs("LANGUAGES", "en,de,fr"),
      caps("CAPS", "translate,lang_detect,prompt"), backend("BACKEND", "Vulkan");
  auto model = load();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->arch(), "canary");
  // The stray 0xff becomes U+FFFD, whose UTF-8 form is ef bf bd, so a bad byte from the library
  // still gives a valid string.
  EXPECT_EQ(model->variant(), "180m\xef\xbf\xbd");
  EXPECT_EQ(model->backend_name(), "Vulkan");
  EXPECT_TRUE(model->supports(TRANSCRIBE_FEATURE_INITIAL_PROMPT));
  auto got = model->capabilities();
  ASSERT_TRUE(got);
  // CAPS names three features and streaming is not among them, so this flag must stay false.
  EXPECT_FALSE(got->supports_streaming);
  EXPECT_TRUE(got->supports_translate);
  EXPECT_TRUE(got->supports_language_detect);
  EXPECT_EQ(got->languages, (std::vector<std::string>{"en", "de", "fr"}));
}

// The run record's fixed layout, as the library reads it byte by byte.
TEST_F(TranscribeLibraryTest, RunRecordLayout) {
  FakeEnv text("TEXT", "hello world"), language("LANGUAGE", "de");
  auto model = load();
  ASSERT_TRUE(model);
  std::vector<float> samples(3, 0.5f);
  struct Case {
    RunOptions options;
    std::string expected;
  };
  // The first row sets each option and the second sets none. Absent strings must arrive as null,
  // not as empty text, while the fields fixed, b48 and at64 are the same in both rows because no
  // option changes them.
  const std::vector<Case> cases = {
      {RunOptions{"de", "en", "A, B", true},
       "run n=3 translate=1 fixed=1,0,0,0 language=de target=en b48=0 prompt=A, B at64=-1"},
      {RunOptions{}, "run n=3 translate=0 fixed=1,0,0,0 language=null target=null b48=0 prompt=null at64=-1"},
  };
  for (const auto& c : cases) {
    auto out = model->run(samples, c.options);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, "hello world");
    EXPECT_EQ(out->detected_language, "de");
    EXPECT_EQ(trace().back(), c.expected);
  }
}

TEST_F(TranscribeLibraryTest, RunResultsAndFailures) {
  auto model = load();
  ASSERT_TRUE(model);
  std::vector<float> samples(10, 0.0f);
  auto empty = model->run(samples, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  // A run without text is a success, and an unreported language is absent rather than an empty
  // string.
  EXPECT_FALSE(empty->detected_language);
  {
    FakeEnv status("RUN_STATUS", "6");
    EXPECT_EQ(model->run(samples, {}).error(), "run: scripted failure (status 6)");
  }
  // Refused before the library sees it; the data is never read.
  clear_trace();
  float one = 0.0f;
  // The cast comes before the addition because INT32_MAX + 1 would overflow as an int. The span
  // claims 2147483648 samples over a single float, so reading past the first would be out of
  // bounds.
  std::span<const float> huge(&one, static_cast<size_t>(INT32_MAX) + 1);
  EXPECT_EQ(model->run(huge, {}).error(), "length 2147483648 exceeds i32::MAX");
  // No stream is open here, yet the error is still about the length.
  EXPECT_EQ(model->stream_feed(huge).error(), "length 2147483648 exceeds i32::MAX");
  EXPECT_TRUE(trace().empty());
}

TEST_F(TranscribeLibraryTest, StreamLifecycle) {
  FakeEnv text("TEXT", "one two three"), caps("CAPS", "streaming");
  auto model = load();
  ASSERT_TRUE(model);
  ASSERT_TRUE(model->stream_begin(RunOptions{"en", std::nullopt, "ignored", false}));
  EXPECT_TRUE(trace().back().ends_with("prompt=null at64=-1")) << trace().back();  // streams carry no extension
  EXPECT_TRUE(model->stream_open());
  EXPECT_EQ(model->stream_begin({}).error(), "stream_begin: a stream is already open");

  // At 16 samples per millisecond, 1600 samples are the 100 ms expected in input_received_ms.
  std::vector<float> block(1'600, 0.0f);
  auto update = model->stream_feed(block);
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->changed());
  EXPECT_EQ(update->revision, 1u);
  EXPECT_EQ(update->input_received_ms, 100);
  auto texts = model->stream_text();
  ASSERT_TRUE(texts);
  // After one block the first word is settled and the second may still change; the third appears
  // only in the final text.
  EXPECT_EQ(texts->committed, "one");
  EXPECT_EQ(texts->tentative, "two");

  {
    FakeEnv status("FEED_STATUS", "8");
    EXPECT_EQ(model->stream_feed(block).error(), "stream_feed: scripted failure (status 8)");
    EXPECT_TRUE(model->stream_open());  // a failed feed loses only its block
  }
  {
    FakeEnv status("FINALIZE_STATUS", "8");
    EXPECT_FALSE(model->stream_finalize());
    EXPECT_FALSE(model->stream_open());  // ended whatever the outcome
  }
  // A reset is accepted with no stream open, even twice in a row, and a new stream can begin after
  // the failed finalize.
  ASSERT_TRUE(model->stream_reset());
  ASSERT_TRUE(model->stream_reset());
  ASSERT_TRUE(model->stream_begin({}));
  ASSERT_TRUE(model->stream_finalize());
  EXPECT_EQ(model->stream_text()->text, "one two three");
}

}  // namespace
}  // namespace murvelle::transcription
