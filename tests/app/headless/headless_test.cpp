/*
 * Runs the command-line job that lists devices or models, or transcribes a WAV file, with the real
 * services replaced by lambdas over a Script and both outputs caught as strings. A test prepares
 * the Script, calls run_headless, then compares the exit code, the text and the Script's counters.
 * The codes seen here are 0 for success, 2 for input refused before a model is loaded and 1 for a
 * load or a run that fails. Formatters and the WAV reader are also called directly where one
 * detail matters.
 */
#include "app/headless/headless.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "support/temp_dir.hpp"

namespace murvelle::headless {
namespace {

namespace fs = std::filesystem;

// The sinks point back into this object, so it must stay in place until the run is over. Text is
// appended, so a test sees the whole output however many pieces it came in.
struct Captured {
  std::string out, err;
  HeadlessOutput sinks() {
    return {[this](const std::string& s) { out += s; }, [this](const std::string& s) { err += s; }};
  }
};

catalog::ModelInfo model(std::string id, std::string name, bool downloaded, bool recommended,
                         bool runnable = true) {
  catalog::ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.is_downloaded = downloaded;
  m.is_recommended = recommended;
  m.runnable = runnable;
  return m;
}

using murvelle::testing::TempDir;

// Writes `frames` frames of a ramp in the given layout.
fs::path write_wav(const fs::path& dir, const std::string& name, int rate, int channels,
                   int subtype, const std::vector<short>& samples) {
  const fs::path path = dir / name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  // The container and the sample type are combined in one value; the caller's subtype selects
  // 16-bit PCM or float.
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
  // The count is in samples over all channels, not in frames: 200 samples in a stereo file make
  // 100 frames.
  sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  // Closing completes the header and flushes the data, so the file must be closed before a test
  // reads it.
  sf_close(f);
  return path;
}

// A scripted set of managers: counts loads, fails where told.
struct Script {
  std::vector<catalog::ModelInfo> models;
  std::string selected = "sel";
  // The counters are raised before they are compared, so the first call is 1 and the default 0
  // never matches.
  int fail_load_at = 0;        // 1-based load call that fails
  int fail_transcribe_at = 0;  // 1-based run that fails
  bool unload_after_each_run = false;
  bool loaded = false;
  int loads = 0, runs = 0;
  std::vector<std::size_t> seen_sizes;
  // Holds the device of the latest load, so after a reload it shows what the reload asked for.
  std::optional<std::size_t> seen_device;

  // The lambdas work on this Script through its address: it must outlive the services, and its
  // counters can be read once the run is over.
  HeadlessServices services() {
    HeadlessServices s;
    // The two devices cover both forms of each column. 8 << 30 bytes are 8192 MiB; 3 MiB and 5
    // bytes must be cut to 3. An empty description falls back to the name, and a missing index
    // prints as a dash.
    s.list_compute_devices = [] {
      return std::vector<DeviceLine>{{0, "CPU", "", "cpu", 8ull << 30},
                                     {std::nullopt, "gpu0", "Fancy GPU", "accel", (3ull << 20) + 5}};
    };
    s.get_available_models = [this] { return models; };
    s.selected_model = [this] { return selected; };
    s.load_model = [this](const std::string&, std::optional<std::size_t> device) -> Result<void> {
      ++loads;
      seen_device = device;
      // A failed load is counted but leaves loaded as it was.
      if (loads == fail_load_at) return fail("no such model");
      loaded = true;
      return {};
    };
    s.is_model_loaded = [this] { return loaded; };
    s.transcribe = [this](std::vector<float> samples) -> Result<std::string> {
      ++runs;
      seen_sizes.push_back(samples.size());
      // Comes before the failure check, so a run that fails unloads the model too.
      if (unload_after_each_run) loaded = false;
      if (runs == fail_transcribe_at) return fail("engine broke");
      // The run number in the text shows which run's result reached the report.
      return "run " + std::to_string(runs);
    };
    s.model_backend_name = [] { return std::optional<std::string>("onnx"); };
    return s;
  }
};

TEST(HeadlessListing, DevicesUseDescriptionDashAndWholeMiB) {
  Script script;
  Captured cap;
  cli::CliArgs args;
  args.list_devices = true;
  args.list_models = true;  // skipped: the device listing ends the job
  args.json = true;         // ignored by the device listing
  EXPECT_EQ(run_headless(script.services(), args, cap.sinks()), 0);
  EXPECT_EQ(cap.out,
            "transcribe-cpp compute devices:\n"
            "  index=0 kind=cpu name=CPU vram=8192MB\n"
            "  index=- kind=accel name=Fancy GPU vram=3MB\n");
  EXPECT_EQ(format_device_listing({}), "No transcribe-cpp compute devices registered.\n");
}

TEST(HeadlessListing, ModelTablePadsIdsToTheLongest) {
  const std::vector<catalog::ModelInfo> models = {model("a", "Alpha", true, true),
                                                  model("abc", "Abc", false, false)};
  // "a" is padded to the three characters of "abc", so the names line up. A model that is not
  // installed gets a blank in place of the mark.
  EXPECT_EQ(format_model_listing(models),
            "Available models (\u2713 = installed):\n"
            "  \u2713  a    Alpha  [recommended]\n"
            "     abc  Abc\n");
  EXPECT_EQ(format_model_listing({}), "No models available.\n");
}

TEST(HeadlessListing, OnlyModelsThisBuildRunsAreRecommendedAndTheOthersAreMarked) {
  // Whisper is marked as recommended but cannot run here, so both the table and the JSON must drop
  // the recommendation. Being installed does not change that.
  const std::vector<catalog::ModelInfo> models = {model("p", "Parakeet", false, true),
                                                  model("w", "Whisper", true, true, false),
                                                  model("q", "Qwen", false, false, false)};
  EXPECT_EQ(format_model_listing(models),
            "Available models (\u2713 = installed):\n"
            "     p  Parakeet  [recommended]\n"
            "  \u2713  w  Whisper  [not supported by this build]\n"
            "     q  Qwen  [not supported by this build]\n");
  const auto json = nlohmann::json::parse(format_model_listing_json(models));
  std::vector<std::pair<bool, bool>> flags;  // (is_recommended, runnable)
  for (const auto& m : json) flags.emplace_back(m["is_recommended"].get<bool>(), m["runnable"].get<bool>());
  EXPECT_EQ(flags, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}, {false, false}}));
}

TEST(HeadlessListing, ModelJsonIsPrettyInFieldOrder) {
  Script script;
  Captured cap;
  cli::CliArgs args;
  args.list_models = true;
  args.json = true;
  EXPECT_EQ(run_headless(script.services(), args, cap.sinks()), 0);
  EXPECT_EQ(cap.out, "[]\n");

  auto m = model("small", "Small", true, false);
  m.source = catalog::UrlSource{"https://host/x.bin", std::nullopt};
  // 0.9f widened to a double would print as 0.8999999761581421; the listing must give the short
  // form 0.9.
  m.accuracy_score = 0.9f;
  m.speed_score = 1.0f;
  m.supported_languages = {"en"};
  const std::string text = format_model_listing_json({m});
  EXPECT_NE(text.find("  {\n    \"id\": \"small\",\n    \"name\": \"Small\",\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"source\": {\n      \"Url\": {\n        \"url\": \"https://host/x.bin\",\n"
                      "        \"sha256\": null\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"accuracy_score\": 0.9,\n    \"speed_score\": 1.0,"), std::string::npos)
      << text;
  EXPECT_LT(text.find("\"is_directory\""), text.find("\"engine_type\": \"TranscribeCpp\""));
}

TEST(HeadlessFile, WavFormatAndReadErrors) {
  TempDir dir;
  const std::vector<short> stereo(200, 100);
  const auto cd = write_wav(dir.path(), "cd.wav", 44100, 2, SF_FORMAT_PCM_16, stereo);
  const auto fl = write_wav(dir.path(), "float.wav", 16000, 1, SF_FORMAT_FLOAT, stereo);
  const fs::path missing = dir.path() / "missing.wav";
  // The byte 0xff cannot occur in UTF-8, so the message must show U+FFFD in its place. The file is
  // not created, which makes the open fail.
  const fs::path odd = dir.path() / "odd\xff.wav";  // file names are bytes, not always UTF-8
  const fs::path fifo = dir.path() / "fifo.wav";  // reading it would wait for a writer forever
  // Asserted because without the FIFO the last case would only test another missing file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path file;
    std::string err_prefix;
  } cases[] = {
      {cd, "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n"},
      {fl, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n"},
      {missing, "error: cannot open " + missing.string() + ": "},
      {odd, "error: cannot open " + dir.path().string() + "/odd\uFFFD.wav: "},
      {fifo, "error: cannot open " + fifo.string() + ": not a regular file (a FIFO)\n"},
  };
  for (const auto& c : cases) {
    Script script;
    Captured cap;
    cli::CliArgs args;
    args.transcribe_file = c.file;
    args.model = "m";
    EXPECT_EQ(run_headless(script.services(), args, cap.sinks()), 2) << c.file;
    // Only the start is compared: two of the prefixes end at the colon, and the reason for the
    // failed open that follows is left free.
    EXPECT_EQ(cap.err.substr(0, c.err_prefix.size()), c.err_prefix);
    EXPECT_TRUE(cap.out.empty());
    // The file is checked before the model is loaded, so a bad file does not cost a load.
    EXPECT_EQ(script.loads, 0);
  }
}

TEST(HeadlessFile, SamplesAreScaledBy32767) {
  TempDir dir;
  const auto path = write_wav(dir.path(), "s.wav", 16000, 1, SF_FORMAT_PCM_16, {32767, -32768, 0});
  auto samples = read_wav_samples(path);
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[0], 1.0f);
  // The divisor is 32767 on both sides, so the lowest sample gives about -1.00003 and is not
  // clamped to -1.
  EXPECT_EQ((*samples)[1], -32768.0f / 32767.0f);
  EXPECT_EQ((*samples)[2], 0.0f);
}

TEST(HeadlessFile, SamplesBeyondTheBoundAreRefusedUnread) {
  TempDir dir;
  const auto path = write_wav(dir.path(), "s.wav", 16000, 1, SF_FORMAT_PCM_16, std::vector<short>(160, 7));
  // The bound is inclusive: 160 samples pass a limit of 160 and are refused at 159. A failed read
  // would show here as size 0.
  EXPECT_EQ(read_wav_samples(path, 160).value_or(std::vector<float>{}).size(), 160u);
  auto refused = read_wav_samples(path, 159);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "audio is too long: 160 samples, at most 159 can be transcribed");
  // Four hours of 3600 seconds at 16000 samples each: 230,400,000.
  EXPECT_EQ(kMaxHeadlessSamples, 4u * 3600 * 16000);

  // A header that states far more data than the file holds yields what is there.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Confirms the plain 44-byte header, with the data chunk's name at byte 36 and its length at
  // byte 40, before the length is overwritten.
  ASSERT_EQ(bytes.substr(36, 4), "data");
  // Little-endian for 2,147,483,647 bytes, while the file holds 320.
  bytes.replace(40, 4, "\xff\xff\xff\x7f");
  // The temporary stream closes at the end of the statement, so the changed file is complete
  // before it is read again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  auto lying = read_wav_samples(path);
  ASSERT_TRUE(lying) << lying.error();
  // 320 bytes of 16-bit samples are 160. The stated length would be over a billion samples, far
  // above the default bound, so the bound must apply to what is really there.
  EXPECT_EQ(lying->size(), 160u);
}

TEST(HeadlessFile, ModelChoiceAndRuns) {
  TempDir dir;
  const auto path =
      write_wav(dir.path(), "one.wav", 16000, 1, SF_FORMAT_PCM_16, std::vector<short>(16000, 7));

  {  // An empty --model is no selection, even with a stored one.
    Script script;
    Captured cap;
    cli::CliArgs args;
    args.transcribe_file = path;
    args.model = "";
    EXPECT_EQ(run_headless(script.services(), args, cap.sinks()), 2);
    EXPECT_EQ(cap.err, "error: no model selected (pass --model or pick one in the app)\n");
  }
  {  // Stored selection, three runs with reloads after an idle unload, JSON report.
    Script script;
    // Run 1 needs the first load, and runs 2 and 3 each find the model gone and load it again:
    // three loads in all.
    script.unload_after_each_run = true;
    Captured cap;
    cli::CliArgs args;
    args.transcribe_file = path;
    args.repeat = 3;
    args.json = true;
    args.device_index = 1;
    EXPECT_EQ(run_headless(script.services(), args, cap.sinks()), 0) << cap.err;
    EXPECT_EQ(script.loads, 3);
    EXPECT_EQ(script.seen_device, std::optional<std::size_t>(1));
    // Each run receives its samples by value; equal sizes show that no run was handed a buffer
    // emptied by an earlier one.
    EXPECT_EQ(script.seen_sizes, (std::vector<std::size_t>{16000, 16000, 16000}));
    const auto j = nlohmann::json::parse(cap.out);
    EXPECT_EQ(j["model"], "sel");
    EXPECT_EQ(j["requested_device"], "index 1");
    EXPECT_EQ(j["bound_backend"], "onnx");
    EXPECT_EQ(j["audio_secs"], 1.0);
    EXPECT_EQ(j["transcribe_ms"].size(), 3u);
    // The text is that of the last run, while the timings list all three.
    EXPECT_EQ(j["text"], "run 3");
    EXPECT_EQ(cap.out.find(": "), std::string::npos);  // compact form
    EXPECT_EQ(cap.out.find(", "), std::string::npos);
    // Keys come out in alphabetical order, so audio_secs is first.
    EXPECT_EQ(cap.out.substr(0, 15), "{\"audio_secs\":1");
    EXPECT_EQ(cap.out.back(), '\n');
  }
  {  // --repeat 0 runs once; text report.
    Script script;
    Captured cap;
    cli::CliArgs args;
    args.transcribe_file = path;
    args.model = "m";
    args.repeat = 0;
    EXPECT_EQ(run_headless(script.services(), args, cap.sinks()), 0);
    EXPECT_EQ(script.runs, 1);
    // A prefix test that stops at "load=", since the measured times differ from run to run.
    // Without a device index the device reads "settings".
    EXPECT_EQ(cap.out.rfind("model=m device=settings backend=onnx audio=1.00s load=", 0), 0u)
        << cap.out;
    EXPECT_NE(cap.out.find("\ntext: run 1\n"), std::string::npos);
  }
}

TEST(HeadlessFile, FailuresPrintNoReport) {
  TempDir dir;
  const auto path =
      write_wav(dir.path(), "one.wav", 16000, 1, SF_FORMAT_PCM_16, std::vector<short>(160, 7));
  // First case: the first load fails. Second: run 1 succeeds and unloads the model, then load 2
  // fails, so the message names run 2. Third: run 1 succeeds and run 2 fails.
  struct Case {
    int fail_load_at, fail_transcribe_at;
    bool unload;
    std::string err;
  } cases[] = {
      {1, 0, false, "error: load_model('m') failed: no such model\n"},
      {2, 0, true, "error: reload before run 2 failed: no such model\n"},
      {0, 2, false, "error: transcribe failed: engine broke\n"},
  };
  for (const auto& c : cases) {
    Script script;
    script.fail_load_at = c.fail_load_at;
    script.fail_transcribe_at = c.fail_transcribe_at;
    script.unload_after_each_run = c.unload;
    Captured cap;
    cli::CliArgs args;
    args.transcribe_file = path;
    args.model = "m";
    args.repeat = 3;
    EXPECT_EQ(run_headless(script.services(), args, cap.sinks()), 1);
    EXPECT_EQ(cap.err, c.err);
    // Results of runs that did succeed are dropped as well; a failed job writes to the error sink
    // alone.
    EXPECT_TRUE(cap.out.empty());
  }
}

TEST(HeadlessReport, ZeroBestRunGivesZeroSpeed) {
  RunReport r;
  r.model = "m";
  r.requested_device = "settings";
  r.audio_secs = 1.0;
  r.transcribe_ms = {0, 5};
  EXPECT_EQ(r.best_ms(), 0u);
  // With a best run of 0 ms the speed is a plain 0, not infinity, which JSON cannot express.
  EXPECT_EQ(r.rtf(), 0.0);
  // A backend that is not known is null in the JSON and a question mark in the text.
  EXPECT_EQ(format_report_json(r),
            "{\"audio_secs\":1.0,\"best_ms\":0,\"bound_backend\":null,\"load_ms\":0,\"model\":\"m\","
            "\"requested_device\":\"settings\",\"rtf\":0.0,\"text\":\"\",\"transcribe_ms\":[0,5]}");
  EXPECT_EQ(format_report_text(r),
            "model=m device=settings backend=? audio=1.00s load=0ms best=0ms rtf=0.00x\ntext: \n");
}

}  // namespace
}  // namespace murvelle::headless
