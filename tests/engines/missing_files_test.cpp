// A model folder missing one of its files, or holding something else than a regular file in
// its place, fails to load with an error that names that file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engines/onnx/canary/canary.hpp"
#include "engines/onnx/cohere/cohere.hpp"
#include "engines/onnx/gigaam/gigaam.hpp"
#include "engines/onnx/moonshine/moonshine.hpp"
#include "engines/onnx/moonshine_streaming/streaming_moonshine.hpp"
#include "engines/onnx/parakeet/parakeet.hpp"
#include "engines/onnx/sense_voice/sense_voice.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::engines::onnx {
namespace {

namespace fs = std::filesystem;

// The load error's text, or "" when the folder loads.
using Loader = std::function<std::string(const fs::path&)>;

template <class Model>
Loader loader() {
  return [](const fs::path& dir) {
    auto model = Model::load(dir);
    return model ? std::string() : model.error().display();
  };
}

struct Family {
  const char* name;
  fs::path folder;  // a complete fixture folder
  Loader load;
};

struct Case {
  const char* family;
  std::vector<std::string> removed;  // every variant of one required file
  std::string named;                 // the file the error must name
};

const Family kFamilies[] = {
    {"parakeet", fs::path(MURVELLE_PC_FIXTURES) / "pk_tones", loader<ParakeetModel>()},
    {"canary", fs::path(MURVELLE_PC_FIXTURES) / "cn_flash", loader<CanaryModel>()},
    {"gigaam", fs::path(MURVELLE_FAMILY_FIXTURES) / "ga_plain", loader<GigaAmModel>()},
    {"sense_voice", fs::path(MURVELLE_FAMILY_FIXTURES) / "sv_regular", loader<SenseVoiceModel>()},
    {"moonshine", fs::path(MURVELLE_MOON_FIXTURES) / "moonshine", loader<MoonshineModel>()},
    {"moonshine_streaming", fs::path(MURVELLE_MOON_FIXTURES) / "ms",
     loader<StreamingMoonshineModel>()},
    {"cohere", fs::path(MURVELLE_COHERE_FIXTURES) / "coh_root", loader<CohereModel>()},
};

const Case kCases[] = {
    {"parakeet", {"encoder-model.int8.onnx", "encoder-model.onnx"}, "encoder-model.onnx"},
    {"parakeet", {"decoder_joint-model.onnx"}, "decoder_joint-model.onnx"},
    {"parakeet", {"nemo128.onnx"}, "nemo128.onnx"},
    {"parakeet", {"vocab.txt"}, "vocab.txt"},
    {"canary", {"nemo128.onnx"}, "nemo128.onnx"},
    {"canary", {"encoder-model.onnx"}, "encoder-model.onnx"},
    {"canary", {"decoder-model.int8.onnx", "decoder-model.onnx"}, "decoder-model.onnx"},
    {"canary", {"vocab.txt"}, "vocab.txt"},
    {"gigaam", {"model.onnx"}, "model.onnx"},
    {"gigaam", {"vocab.txt"}, "vocab.txt"},
    {"sense_voice", {"model.int8.onnx", "model.onnx"}, "model.onnx"},
    {"sense_voice", {"tokens.txt"}, "tokens.txt"},
    {"moonshine", {"encoder_model.onnx"}, "encoder_model.onnx"},
    {"moonshine", {"decoder_model_merged.onnx"}, "decoder_model_merged.onnx"},
    {"moonshine", {"tokenizer.json"}, "tokenizer.json"},
    {"moonshine_streaming", {"streaming_config.json"}, "streaming_config.json"},
    // A missing component is named by the first of its accepted file names.
    {"moonshine_streaming", {"frontend.onnx"}, "frontend.ort"},
    {"moonshine_streaming", {"decoder_kv.onnx"}, "decoder_kv.ort"},
    {"moonshine_streaming", {"tokenizer.bin"}, "tokenizer.bin"},
    // Likewise the Cohere networks, by their int4 names.
    {"cohere", {"cohere-encoder.int8.onnx"}, "cohere-encoder.int4.onnx"},
    {"cohere", {"cohere-decoder.int8.onnx"}, "cohere-decoder.int4.onnx"},
    {"cohere", {"tokens.txt"}, "tokens.txt"},
};

const Family& family(const std::string& name) {
  for (const auto& f : kFamilies)
    if (f.name == name) return f;
  throw std::runtime_error("no family " + name);
}

TEST(MissingModelFile, EveryFamilyNamesTheFile) {
  for (const auto& f : kFamilies) EXPECT_EQ(f.load(f.folder), "") << f.name;
  for (const auto& c : kCases) {
    const Family& f = family(c.family);
    murvelle::testing::TempDir temp("missing_file");
    const fs::path dir = temp.path() / "model";
    fs::copy(f.folder, dir, fs::copy_options::recursive);
    for (const auto& name : c.removed) ASSERT_TRUE(fs::remove(dir / name)) << c.family << " " << name;
    const std::string error = f.load(dir);
    const std::string named = (dir / c.named).string();
    EXPECT_NE(error.find(named), std::string::npos)
        << c.family << " without " << c.named << ": \"" << error << "\"";
  }
}

// A FIFO in a model file's place. Should a loader wait for a writer in its open(), a writer
// that comes and goes lets it on to an empty read, so that the fault ends as a failed load
// instead of a test that never ends.
class FifoInPlace {
 public:
  explicit FifoInPlace(fs::path path) : path_(std::move(path)) {
    fs::remove(path_);
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + path_.string());
    releaser_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Fails (ENXIO) while no reader has the FIFO open.
        const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (writer >= 0) ::close(writer);
      }
    });
  }

 private:
  fs::path path_;
  std::jthread releaser_;
};

TEST(NonRegularModelFile, EveryFamilyRefusesAFifoInsteadOfWaitingOnIt) {
  for (const auto& c : kCases) {
    const Family& f = family(c.family);
    murvelle::testing::TempDir temp("fifo_file");
    const fs::path dir = temp.path() / "model";
    fs::copy(f.folder, dir, fs::copy_options::recursive);
    // The first name is the one the loader takes when it is there.
    const fs::path taken = dir / c.removed.front();
    ASSERT_TRUE(fs::exists(taken)) << c.family << " " << taken;
    FifoInPlace fifo(taken);
    const std::string error = f.load(dir);
    const std::string refusal = "cannot read " + taken.string() + ": not a regular file (a FIFO)";
    EXPECT_NE(error.find(refusal), std::string::npos)
        << c.family << " with a FIFO for " << c.removed.front() << ": \"" << error << "\"";
  }
}

}  // namespace
}  // namespace murvelle::engines::onnx
