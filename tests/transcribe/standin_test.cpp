// The stand-in library through the loader, as the program uses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>

#include "catalog/gguf_writer.hpp"
#include "lib/logging.hpp"
#include "transcribe_library/transcribe_library.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::transcription {
namespace {

namespace fs = std::filesystem;
using test::GgufWriter;

// gtest builds a new fixture for each case, so the model files of one case do not meet those of
// another. The library's back-end state is not part of the fixture and carries over to later cases
// in the same process.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails in SetUp keeps gtest from running the case, so no body reaches an empty
    // lib_.
    auto opened = TranscribeLibrary::open(MURVELLE_STANDIN_LIBRARY);
    ASSERT_TRUE(opened) << opened.error();
    lib_ = *opened;
    dir_ = temp_.path();
  }

  // Back ends stay up for the life of the process; cases about the state before them need
  // a process of their own (as ctest runs every case).
  bool backends_up() const { return lib_->api().device_count() != 0; }
  // In a shared process this may run after an earlier case has done the same, so a repeated
  // initialisation has to answer OK too. The ASSERT leaves only this helper: the calling case goes
  // on with the failure recorded.
  void init() { ASSERT_EQ(lib_->api().init_backends_default(), TRANSCRIBE_OK); }

  fs::path write_bytes(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller hands the path to the loader. Writing a std::string rather than a C string keeps
    // the zero bytes of a binary header.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path write(const std::string& name, const GgufWriter& writer) {
    fs::path path = dir_ / name;
    writer.write(path);
    return path;
  }
  // Writes a header and nothing after it: four magic bytes and eleven 32-bit integers, 4 + 44 = 48
  // bytes in host byte order. The magic reads backwards because it is the little-endian form of a
  // 32-bit number. Only the two values that the cases vary are parameters.
  fs::path write_ggml(const std::string& name, int32_t n_vocab, int32_t n_mels = 80) {
    std::string bytes = "lmgg";
    int32_t hparams[11] = {n_vocab, 1500, 384, 6, 4, 448, 384, 6, 4, n_mels, 1};
    bytes.append(reinterpret_cast<const char*>(hparams), sizeof hparams);
    return write_bytes(name, bytes);
  }
  // Goes through both steps the program needs, model file first and then a session that takes the
  // model over by move. A load error is passed on unchanged, which lets the cases compare the
  // whole message.
  Result<std::shared_ptr<LibraryModel>> load(const fs::path& path) {
    auto model = load_library_model_file(lib_, path, BackendKind::Auto, nullptr);
    if (!model) return fail(model.error());
    return create_library_session(std::move(*model));
  }

  LibraryPtr lib_;
  murvelle::testing::TempDir temp_{"standin_test"};
  fs::path dir_;
};

// Callers write these records by offset; the layout is part of the interface.
TEST(TranscribeRecords, FixedLayouts) {
  // The flags step by four bytes from 8 to 24, and from language on each field starts eight bytes
  // after the last, so n_threads at 64 ends within the 72. A field added, resized or moved shifts
  // one of these numbers and fails here, before a caller writes into the wrong slot.
  EXPECT_EQ(sizeof(transcribe_run_params), 72u);
  EXPECT_EQ(offsetof(transcribe_run_params, translate), 8u);
  EXPECT_EQ(offsetof(transcribe_run_params, n_best), 12u);
  EXPECT_EQ(offsetof(transcribe_run_params, token_timestamps), 16u);
  EXPECT_EQ(offsetof(transcribe_run_params, word_timestamps), 20u);
  EXPECT_EQ(offsetof(transcribe_run_params, diarize), 24u);
  EXPECT_EQ(offsetof(transcribe_run_params, language), 32u);
  EXPECT_EQ(offsetof(transcribe_run_params, target_language), 40u);
  EXPECT_EQ(offsetof(transcribe_run_params, detect_language_only), 48u);
  EXPECT_EQ(offsetof(transcribe_run_params, extension), 56u);
  EXPECT_EQ(offsetof(transcribe_run_params, n_threads), 64u);
  EXPECT_EQ(sizeof(transcribe_whisper_run_ext), 80u);
  EXPECT_EQ(offsetof(transcribe_whisper_run_ext, initial_prompt), 16u);
}

TEST_F(StandinTest, LibraryLogLinesReachTheProgramLog) {
  // The line is logged by the first initialisation only.
  if (backends_up()) GTEST_SKIP() << "back ends already initialised in this process";
  // The console output goes to a temporary file so that the case can read back what was logged.
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  logging::LoggingConfig config;
  config.console = logging::ConsoleFilter{{logging::ConsoleRule{"", 5}}};
  config.console_stream = sink;
  // Logging and the hook must both be up before init(), because the line looked for below comes
  // during initialisation and is not repeated.
  logging::start_logging(config);
  lib_->install_log_hook();
  init();
  // The sink is read only after logging has stopped, and the library's callback is set back to
  // null before the stream is closed.
  logging::stop_logging();
  lib_->api().log_set(nullptr, nullptr);
  std::rewind(sink);
  std::string text;
  // The variable is an int because fgetc returns EOF outside the range of a byte; in a char, the
  // byte 0xFF could be taken for the end.
  for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(sink);
  EXPECT_NE(text.find("murvelle_lib::managers::transcription"), std::string::npos) << text;
  EXPECT_NE(text.find("registered back end CPU (1 device)\n"), std::string::npos) << text;
  // The message must end in one newline. Two in a row would mean that the line end was written
  // twice on its way from the library to the log.
  EXPECT_EQ(text.find("(1 device)\n\n"), std::string::npos) << text;
}

TEST_F(StandinTest, VersionMatchesTheBindings) {
  // The version is a literal here, so a library with a new version needs this line changed as
  // well.
  EXPECT_EQ(lib_->version(), "0.2.0");
  EXPECT_TRUE(lib_->check_version());
}

TEST_F(StandinTest, OneCpuDeviceAfterInit) {
  if (backends_up()) GTEST_SKIP() << "back ends already initialised in this process";
  EXPECT_EQ(lib_->api().device_count(), 0);
  EXPECT_EQ(lib_->api().device_get(0), nullptr);
  init();
  ASSERT_EQ(lib_->api().device_count(), 1);
  auto info = library_device_info(*lib_, lib_->api().device_get(0));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->kind, "cpu");
  EXPECT_EQ(info->type, TRANSCRIBE_DEVICE_CPU);
  EXPECT_EQ(info->name, "CPU");
  EXPECT_FALSE(info->id);
  EXPECT_GT(info->memory_total, 0u);
  // Valid indices lie below device_count(). With one device, index 1 is the first one past the end
  // and gives null, as index 0 did before initialisation.
  EXPECT_EQ(lib_->api().device_get(1), nullptr);
}

TEST_F(StandinTest, InitFromAFolder) {
  if (backends_up()) GTEST_SKIP() << "back ends already initialised in this process";
  // check() joins the call's name, the library's own text and the status number into one message.
  // The failed attempt must register nothing and must not block the next one: the same process
  // then succeeds with a folder that exists, and gets its CPU device although that folder is
  // empty.
  EXPECT_EQ(lib_->check("init_backends", lib_->api().init_backends((dir_ / "none").c_str())).error(),
            "init_backends: back-end folder not found: " + (dir_ / "none").string() + " (status 3)");
  EXPECT_EQ(lib_->api().device_count(), 0);
  EXPECT_EQ(lib_->api().init_backends(dir_.c_str()), TRANSCRIBE_OK);
  EXPECT_EQ(lib_->api().device_count(), 1);
}

TEST_F(StandinTest, LoadNeedsBackends) {
  if (backends_up()) GTEST_SKIP() << "back ends already initialised in this process";
  // The file is well formed and names a known architecture, so the missing back ends are the only
  // reason left for the refusal.
  auto model = load(write("m.gguf", GgufWriter().string("general.architecture", "whisper")));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), "model_load_file: back ends are not initialised (status 2)");
}

TEST_F(StandinTest, GgufModelReportsItsMetadataButCannotRun) {
  init();
  GgufWriter writer;
  // No key for translation is written, so the check on supports_translate below also shows that a
  // missing flag reads as false. The languages must come back in the order written here.
  writer.string("general.architecture", "parakeet").string("stt.variant", "tdt")
      .strings("general.languages", {"en", "de"}).flag("stt.capability.streaming", true)
      .flag("stt.capability.lang_detect", true);
  auto model = load(write("parakeet.gguf", writer));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)->arch(), "parakeet");
  EXPECT_EQ((*model)->variant(), "tdt");
  EXPECT_EQ((*model)->backend_name(), "CPU");
  EXPECT_FALSE((*model)->supports(TRANSCRIBE_FEATURE_INITIAL_PROMPT));
  auto caps = (*model)->capabilities();
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->supports_streaming);
  EXPECT_FALSE(caps->supports_translate);
  EXPECT_TRUE(caps->supports_language_detect);
  EXPECT_EQ(caps->languages, (std::vector<std::string>{"en", "de"}));
  auto device = (*model)->bound_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->kind, "cpu");

  // The buffer is not empty, so a lack of samples cannot be what run() refuses.
  std::vector<float> samples(16'000, 0.0f);
  auto run = (*model)->run(samples, RunOptions{});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "run: parakeet is not supported by this build (status 6)");
  auto stream = (*model)->stream_begin(RunOptions{});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "stream_begin: parakeet is not supported by this build (status 6)");
  // A refused stream_begin leaves no stream open, and resetting when none is open still counts as
  // success.
  EXPECT_FALSE((*model)->stream_open());
  EXPECT_TRUE((*model)->stream_reset());
}

// No inference engine is built in, so the registry offers none of its models first.
TEST_F(StandinTest, RunsNoArchitecture) {
  // The comparison is with an optional that holds false, so an empty optional, which gives no
  // answer at all, would fail. No init() comes first: the question needs no back ends.
  for (const char* arch : {"whisper", "parakeet", "moonshine", "sensevoice", ""})
    EXPECT_EQ(lib_->runs_architecture(arch), std::optional<bool>(false)) << arch;
}

TEST_F(StandinTest, GgmlWhisperFiles) {
  init();
  struct Case {
    int32_t n_vocab;
    size_t languages;
    bool translate;
  };
  // The three headers differ only in vocabulary size, so that number alone decides the
  // capabilities: 51864 gives English only and no translation, 51865 gives 99 languages and 51866
  // gives 100, both with translation.
  for (const Case& c : {Case{51864, 1, false}, Case{51865, 99, true}, Case{51866, 100, true}}) {
    auto model = load(write_ggml("ggml-" + std::to_string(c.n_vocab) + ".bin", c.n_vocab));
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ((*model)->arch(), "whisper");
    EXPECT_TRUE((*model)->supports(TRANSCRIBE_FEATURE_INITIAL_PROMPT));
    auto caps = (*model)->capabilities();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->languages.size(), c.languages) << c.n_vocab;
    EXPECT_EQ(caps->languages.front(), "en");
    EXPECT_EQ(caps->supports_translate, c.translate);
    auto run = (*model)->run(std::vector<float>(10, 0.0f), RunOptions{"en", std::nullopt, "A, B", false});
    EXPECT_EQ(run.error(), "run: whisper is not supported by this build (status 6)");
  }
}

TEST_F(StandinTest, InvalidModelFilesFailCleanly) {
  init();
  GgufWriter truncated;
  // A GGUF string is a 64-bit length followed by its bytes. This one announces 1,000 bytes and the
  // file ends there, so the reader has to check the length against what is left.
  truncated.key("general.architecture", GgufWriter::kString).put<uint64_t>(1'000);
  struct Case {
    fs::path path;
    std::string error;
  };
  // Each file is written while this list is built, except missing.gguf, which must not exist.
  // Status 4 stands for a file that cannot be opened, 5 for contents that cannot be used, and 6
  // for a readable file with an unknown architecture. short.bin has the right magic but two bytes
  // where 44 should follow. The last two have full headers with one bad number each: 7 mels beside
  // a good vocabulary, and a vocabulary of -1 beside the usual 80 mels.
  const std::vector<Case> cases = {
      {dir_ / "missing.gguf", "model_load_file: cannot open " + (dir_ / "missing.gguf").string() + " (status 4)"},
      {write_bytes("text.gguf", "hello world"),
       "model_load_file: not a GGUF or GGML model: " + (dir_ / "text.gguf").string() + " (status 5)"},
      {write("cut.gguf", truncated),
       "model_load_file: malformed GGUF metadata in " + (dir_ / "cut.gguf").string() + " (status 5)"},
      {write("noarch.gguf", GgufWriter().string("general.name", "x")),
       "model_load_file: no general.architecture in " + (dir_ / "noarch.gguf").string() + " (status 5)"},
      {write("llama.gguf", GgufWriter().string("general.architecture", "llama")),
       "model_load_file: unknown model architecture 'llama' (status 6)"},
      {write_bytes("short.bin", "lmgg\x01\x02"),
       "model_load_file: truncated GGML header in " + (dir_ / "short.bin").string() + " (status 5)"},
      {write_ggml("mels.bin", 51865, 7),
       "model_load_file: invalid GGML header in " + (dir_ / "mels.bin").string() + " (status 5)"},
      {write_ggml("negative.bin", -1),
       "model_load_file: invalid GGML header in " + (dir_ / "negative.bin").string() + " (status 5)"},
  };
  for (const auto& c : cases) {
    auto model = load(c.path);
    ASSERT_FALSE(model) << c.path;
    EXPECT_EQ(model.error(), c.error);
  }
}

TEST_F(StandinTest, RejectsBackEndsItDoesNotHave) {
  init();
  fs::path path = write("w.gguf", GgufWriter().string("general.architecture", "whisper"));
  // Asking for the CPU by kind and by device pointer together is accepted. The pointer is
  // available only after init().
  EXPECT_TRUE(load_library_model_file(lib_, path, BackendKind::Cpu, lib_->api().device_get(0)));
  // A back end asked for by name must fail when it is absent, not fall back to the CPU.
  auto cuda = load_library_model_file(lib_, path, BackendKind::Cuda, nullptr);
  ASSERT_FALSE(cuda);
  EXPECT_EQ(cuda.error(), "model_load_file: requested back end is not available in this build (status 3)");
}

}  // namespace
}  // namespace murvelle::transcription
