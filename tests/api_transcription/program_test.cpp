// The built program's headless job with the cloud as its transcription source: the recording
// goes to a loopback stand-in of a Whisper-style service; when that refuses, the local model
// answers. The key must reach the service and nothing else.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_test_server.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"

// Runs the built program as a child process under a temporary home and checks what it prints, logs
// and sends. SetUp lets the program lay out its data folder and then copies a fixture model into
// it. A test registers a reply on the loopback service, passes that address to configure, and
// calls run with the arguments from job. That order matters, because the settings file must be on
// disk before the child starts. One test answers with status 200, the other with 401.
extern char** environ;

namespace murvelle::api_transcription {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::Reply;

// The space, quotes and punctuation must survive both the JSON settings file and the HTTP header
// unchanged. The leak check looks for the plain middle part, which JSON escaping would not alter.
constexpr const char* kKey = "sk-PROGRAM-c0ffee+/= \"9\"";

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The code stays -1 when the child could not be started or did not exit normally, so a check for 0
// catches both.
struct Outcome {
  int code = -1;
  std::string out, err;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    for (const char* d : {"home", "data", "config"}) fs::create_directories(root_ / d);
    run({"--list-models"});  // lays out the data folder
    // The folder is recognised by its models subfolder, so the test does not depend on the name
    // the program gives it.
    for (const auto& entry : fs::directory_iterator(root_ / "data"))
      if (fs::exists(entry.path() / "models")) app_dir_ = entry.path();
    ASSERT_FALSE(app_dir_.empty()) << "no data folder with models";
    // The folder name carries an "-int8" suffix that the model id passed by job does not have.
    fs::copy(fs::path(MURVELLE_PC_FIXTURES) / "pk_tones", app_dir_ / "models" / "parakeet-tdt-0.6b-v2-int8",
             fs::copy_options::recursive);
  }

  // Call this after SetUp has set app_dir_. The language "de" chosen here is what the first test
  // expects back as "language=de".
  void configure(const std::string& endpoint) {
    nlohmann::json config = {{"id", "c1"},        {"name", "Fake Whisper"}, {"provider_type", "whisper"},
                             {"endpoint", endpoint}, {"api_key", kKey},      {"model", "whisper-large-v3"},
                             {"prompt", ""},        {"keywords", ""},       {"enabled", true}};
    nlohmann::json settings = {{"transcription_source", "api"}, {"selected_language", "de"},
                               {"llm_configs", nlohmann::json::array({config})}};
    // The unnamed stream closes at the end of this statement, so the settings are fully written
    // before run starts the child.
    std::ofstream(app_dir_ / "settings_store.json") << nlohmann::json{{"settings", settings}}.dump();
  }

  Outcome run(std::vector<std::string> args) {
    // This list is the child's whole environment. Nothing is inherited from the tester's session,
    // so real settings and data folders stay out of the run.
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "config").string(), "PATH=/usr/bin:/bin",
                                    "MURVELLE_LOG=debug"};
    args.insert(args.begin(), MURVELLE_BIN);
    // These pointers lead into the strings of args and env, so neither vector may change between
    // here and the spawn. Both arrays need a closing null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path out = root_ / "out", err = root_ / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC empties the file left by an earlier run, such as the model listing in SetUp, so each
    // outcome holds one run's output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome r;
    if (posix_spawn(&pid, MURVELLE_BIN, &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      // Waiting comes before the files are read, since the child may still be writing until it
      // ends.
      waitpid(pid, &status, 0);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // Every log file the program wrote under the temporary home.
  std::string log_files() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.path().filename() == "murvelle.log") all += read_file(e.path());
    return all;
  }

  std::vector<std::string> job() {
    return {"--transcribe-file", std::string(MURVELLE_PC_FIXTURES) + "/hello_world_tones.wav", "--model",
            "parakeet-tdt-0.6b-v2"};
  }

  testing::TempDir dir_;
  fs::path root_, app_dir_;
};

TEST_F(Program, TheCloudsTextIsTheTranscription) {
  HttpTestServer service;
  service.reply("/v1/audio/transcriptions",
                Reply::with(200, R"({"text":"  Hallo aus der Wolke \n","task":"transcribe"})",
                            {{"Content-Type", "application/json"}}));
  configure(service.url("/v1/audio/transcriptions"));
  const Outcome r = run(job());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The reply's outer spaces and newline must be gone. The leading newline in the pattern ties
  // "text:" to the start of a line.
  EXPECT_NE(r.out.find("\ntext: Hallo aus der Wolke\n"), std::string::npos) << r.out;

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method + " " + q.target, "POST /v1/audio/transcriptions");
  EXPECT_EQ(q.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(q.header("xi-api-key"));
  auto form = testing::parse_form_data(q.header("content-type").value_or(""), q.body);
  ASSERT_TRUE(form);
  ASSERT_EQ(form->parts.size(), 3u);
  const auto& file = form->parts[0];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.filename, "audio.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  // 2 s at 16 kHz mono 16-bit: the header says so and the data is twice the sample count.
  ASSERT_GE(file.data.size(), 44u);
  EXPECT_EQ(file.data.substr(0, 4), "RIFF");
  // Two seconds give 32000 samples of 2 bytes, so 44 + 64000 = 64044 bytes.
  EXPECT_EQ(file.data.size(), 44u + 2u * 32000u);
  // The fields are little-endian: one channel at 22, 0x3e80 = 16000 Hz at 24, and 16 bits at 34.
  // The explicit lengths keep the zero bytes, which would otherwise end the literals.
  EXPECT_EQ(std::string(file.data.data() + 22, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(std::string(file.data.data() + 24, 4), std::string("\x80\x3e\x00\x00", 4));
  EXPECT_EQ(std::string(file.data.data() + 34, 2), std::string("\x10\x00", 2));
  EXPECT_EQ(form->parts[1].name + "=" + form->parts[1].data, "model=whisper-large-v3");
  EXPECT_EQ(form->parts[2].name + "=" + form->parts[2].data, "language=de");
  EXPECT_FALSE(form->parts[1].content_type);
  EXPECT_FALSE(form->parts[2].content_type);
}

TEST_F(Program, ARefusalFallsBackToTheLocalModelAndTheKeyStaysHidden) {
  HttpTestServer service;
  service.reply("/v1/audio/transcriptions",
                Reply::with(401, R"({"error":{"message":"Incorrect API key provided"}})",
                            {{"Content-Type", "application/json"}}));
  configure(service.url("/v1/audio/transcriptions"));
  const Outcome r = run(job());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("LLM config 'Fake Whisper' failed: Whisper API request failed with status 401 Unauthorized: "
                       R"({"error":{"message":"Incorrect API key provided"}}, trying next config...)"
                       "\nAll LLM configs failed, falling back to local model\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\ntext: hello. world!\n"), std::string::npos) << r.out;
  // One request in total shows that the refused upload is not sent again before the local model
  // takes over.
  EXPECT_EQ(service.requests().size(), 1u);

  const std::string logs = log_files();
  EXPECT_NE(logs.find("Whisper API request failed with status 401 Unauthorized"), std::string::npos) << logs;
  // The service's error text may appear in the output and logs, but the key may not appear in any
  // of the three.
  for (const std::string* text : {&r.out, &r.err, &logs}) EXPECT_EQ(text->find("PROGRAM-c0ffee"), std::string::npos) << *text;
}

}  // namespace
}  // namespace murvelle::api_transcription
