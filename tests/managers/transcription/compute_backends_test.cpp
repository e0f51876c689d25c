/*
 * Gives a fake library a scripted device list and checks how devices are listed, identified,
 * looked up and offered as GPU choices, then how backend start-up reports trouble. The list must
 * be initialised before anything is asked of it. A device has two handles for callers: its
 * position in the library, used for a lookup by index, and an identity text without the position,
 * used for the stored setting. The start-up tests instead prepare a leftover marker or a failing
 * load and read the outcome.
 */
#include "managers/transcription/compute_backends.hpp"

#include <gtest/gtest.h>

#include "managers/transcription/fake_library.hpp"
#include "platform/fake/fake_shell.hpp"

namespace murvelle::transcription {
namespace {

using test::FakeEnv;
using settings::TranscribeAcceleratorSetting;

// Positions: 0 CPU, 1 null, 2 undescribable, 3 GPU with id, 4 iGPU without id or
// description, 5 accelerator, 6 an unknown type, 7 a second iGPU of the same name.
constexpr const char* kDevices =
    "0|cpu|CPU|Host CPU||17179869184;null;!1|gpu|Broken|||0;1|gpu|RTX|NVIDIA \"RTX\"|GPU-1|8589934592;"
    "2|igpu|Iris|||1048575;3|accel|NPU|Neural||0;9|gpu|Odd|||0;2|igpu|Iris|Second||2097152";

class ComputeBackendsTest : public test::FakeLibraryTest {
 protected:
  // Entries are separated by semicolons and hold type, kind, name, description, id and memory in
  // bytes. The spec must be set before the library initialises, which is when the devices are
  // created. A failed assertion here leaves just this helper; the calling test goes on.
  void init_devices(const char* spec = kDevices) {
    FakeEnv devices("DEVICES", spec);
    ASSERT_EQ(lib_->api().init_backends_default(), TRANSCRIBE_OK);
  }
};

TEST_F(ComputeBackendsTest, ListsDescribableDevicesAtTheirLibraryPositions) {
  init_devices();
  auto devices = list_compute_devices(*lib_);
  // Eight positions less the null and the undescribable one. Later devices move up in the vector
  // but keep their library position, so devices[1] is position 3.
  ASSERT_EQ(devices.size(), 6u);
  std::vector<uint32_t> indexes;
  for (const auto& device : devices) indexes.push_back(*device.index);
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 3, 4, 5, 6, 7}));
  EXPECT_EQ(devices[1].type, ComputeDeviceType::Gpu);
  // The description is preferred for display; Iris has none, so its name is used.
  EXPECT_EQ(devices[1].display_name(), "NVIDIA \"RTX\"");
  EXPECT_EQ(devices[2].type, ComputeDeviceType::IntegratedGpu);
  EXPECT_EQ(devices[2].display_name(), "Iris");
  EXPECT_FALSE(devices[2].id);
  EXPECT_EQ(devices[3].type, ComputeDeviceType::Accelerator);
  // The type number decides, not the kind text: this device calls itself "gpu" but has an unknown
  // type.
  EXPECT_EQ(devices[4].type, ComputeDeviceType::Other);
  EXPECT_EQ(devices[1].handle, lib_->api().device_get(3));
}

// An identity holds the kind, the field used and its value. The id is taken where there is one,
// otherwise the name, so two devices of the same kind and name without ids get the same identity.
TEST_F(ComputeBackendsTest, IdentityIsCompactJsonWithoutTheIndex) {
  init_devices();
  auto devices = list_compute_devices(*lib_);
  EXPECT_EQ(compute_device_identity(devices[0]), R"(["cpu","name","CPU"])");
  EXPECT_EQ(compute_device_identity(devices[1]), R"(["gpu","id","GPU-1"])");
  EXPECT_EQ(compute_device_identity(devices[2]), R"(["igpu","name","Iris"])");
  ComputeDevice quoted;
  quoted.kind = "gpu";
  // Quotes and backslashes have to come out escaped, as the identity must remain valid JSON.
  quoted.name = "A \"B\" \\ C";
  EXPECT_EQ(compute_device_identity(quoted), R"(["gpu","name","A \"B\" \\ C"])");
}

TEST_F(ComputeBackendsTest, ResolveDeviceIndex) {
  init_devices();
  struct Case {
    uint32_t index;
    std::string error;  // empty: resolves
  };
  // Refusals come in two sorts. Positions 1 and 2 are absent from the listing, so they read like
  // the out-of-range 42. Positions 5 and 6 are listed but have a type that can't host a model; 6
  // is refused although its kind says "gpu".
  const std::vector<Case> cases = {
      {0, ""}, {3, ""}, {4, ""},
      {1, "No compute device with index 1 (see --list-devices)"},
      {2, "No compute device with index 2 (see --list-devices)"},
      {5, "Device index 5 (accel) cannot host a model"},
      {6, "Device index 6 (gpu) cannot host a model"},
      {42, "No compute device with index 42 (see --list-devices)"},
  };
  for (const auto& c : cases) {
    auto device = resolve_device_index(*lib_, c.index);
    if (c.error.empty()) {
      ASSERT_TRUE(device) << c.index << ": " << device.error();
      EXPECT_EQ(device->index, c.index);
    } else {
      EXPECT_EQ(device.error(), c.error);
    }
  }
}

TEST_F(ComputeBackendsTest, ResolveStoredGpuDevice) {
  init_devices();
  const std::string rtx = R"(["gpu","id","GPU-1"])";
  // The stored identity counts only under the Gpu setting, and only if there is one; otherwise no
  // device is forced.
  EXPECT_FALSE(resolve_stored_gpu_device(*lib_, TranscribeAcceleratorSetting::Auto, rtx));
  EXPECT_FALSE(resolve_stored_gpu_device(*lib_, TranscribeAcceleratorSetting::Cpu, rtx));
  EXPECT_FALSE(resolve_stored_gpu_device(*lib_, TranscribeAcceleratorSetting::Gpu, std::nullopt));
  auto found = resolve_stored_gpu_device(*lib_, TranscribeAcceleratorSetting::Gpu, rtx);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 3u);
  // Two devices share an identity: the first wins.
  auto iris = resolve_stored_gpu_device(*lib_, TranscribeAcceleratorSetting::Gpu, R"(["igpu","name","Iris"])");
  ASSERT_TRUE(iris);
  // Position 4, not 7.
  EXPECT_EQ(iris->index, 4u);
  // Only GPUs are candidates.
  EXPECT_FALSE(resolve_stored_gpu_device(*lib_, TranscribeAcceleratorSetting::Gpu, R"(["cpu","name","CPU"])"));
  EXPECT_FALSE(resolve_stored_gpu_device(*lib_, TranscribeAcceleratorSetting::Gpu, R"(["gpu","id","gone"])"));
}

TEST_F(ComputeBackendsTest, AvailableAccelerators) {
  init_devices();
  auto options = gpu_device_options(list_compute_devices(*lib_));
  // Memory is given in whole units of 1048576 bytes, rounded down: 8589934592 gives 8192, 1048575
  // gives 0 and 2097152 gives 2. Both Iris devices are offered with one identity, so choosing
  // either resolves to the first.
  EXPECT_EQ(options, (std::vector<GpuDeviceOption>{{R"(["gpu","id","GPU-1"])", "NVIDIA \"RTX\"", 8192},
                                                   {R"(["igpu","name","Iris"])", "Iris", 0},
                                                   {R"(["igpu","name","Iris"])", "Second", 2}}));
  // This answer is kept for the life of the process, so no test sharing the process may build it
  // earlier from a different device list.
  auto answer = get_available_accelerators(lib_);
  ASSERT_TRUE(answer) << answer.error();
  // Compares the exact text, key order included. Each identity is JSON inside a JSON string, hence
  // the second level of escaping.
  EXPECT_EQ(answer->dump(),
            R"({"transcribe":["auto","cpu","gpu"],"ort":["cpu"],"gpu_devices":[)"
            R"({"id":"[\"gpu\",\"id\",\"GPU-1\"]","name":"NVIDIA \"RTX\"","total_vram_mb":8192},)"
            R"({"id":"[\"igpu\",\"name\",\"Iris\"]","name":"Iris","total_vram_mb":0},)"
            R"({"id":"[\"igpu\",\"name\",\"Iris\"]","name":"Second","total_vram_mb":2}]})");
}

// The answer is built once per process, so the case runs in a child process of its own.
TEST_F(ComputeBackendsTest, AnswerWithoutGpusIsBuiltOnceByThePrewarm) {
  // In this style the child runs the test binary afresh, so it doesn't inherit an answer built by
  // an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [&] {
    init_devices("0|cpu|CPU|||0");
    { AcceleratorPrewarm prewarm(lib_); }
    // Devices that appear later are not seen until the next start.
    init_devices();
    // The second list does contain GPUs, so an empty gpu_devices proves that the prewarm's answer
    // was reused. The "gpu" choice in transcribe is there even without a device.
    auto answer = compute_available_accelerators(*lib_);
    bool ok = answer.transcribe == std::vector<std::string>{"auto", "cpu", "gpu"} && answer.gpu_devices.empty();
    // The exit code carries the result, because a failed expectation inside the child would not be
    // counted by the parent.
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ComputeBackendsTest, InitComputeBackendsReportsACpuOnlyStart) {
  auto shell = platform::FakeShell::create(dir_ / "shell");
  auto state = shell->app_data_dir();
  ASSERT_TRUE(state);
  std::filesystem::create_directories(*state);
  // The marker is left empty, as its presence alone says that the previous launch didn't get
  // through loading.
  std::ofstream(*state / backend_probe::kBackendLoadingMarker);
  std::filesystem::path modules = dir_ / "modules";
  std::filesystem::create_directories(modules);
  // The one module in the folder, for the CPU-only start to find.
  std::ofstream(modules / "ggml-cpu-x64.so") << "module";
  std::vector<std::string> reports;
  auto outcome = init_compute_backends(
      *shell, *lib_,
      [&](const std::string& message, const std::string& tag, const std::string& value) {
        // Joins message, tag and value, so one comparison covers all three and the number of
        // reports.
        reports.push_back(message + " [" + tag + "=" + value + "]");
      },
      backend_probe::GuardedInitOptions{{}, std::vector<std::filesystem::path>{modules}});
  EXPECT_EQ(outcome.kind, backend_probe::GuardedLoadOutcome::Kind::CpuOnly);
  EXPECT_EQ(reports, std::vector<std::string>{
                         "GPU compute backend unavailable, running CPU-only: the previous launch died while loading "
                         "the compute backends [backend_fallback=cpu-only]"});
  // The single device left after the CPU-only start.
  EXPECT_EQ(lib_->api().device_count(), 1);
}

TEST_F(ComputeBackendsTest, InitComputeBackendsSurvivesAFailedDefaultLoad) {
  auto shell = platform::FakeShell::create();  // no state folder
  // Makes the default load return an error status.
  FakeEnv init("INIT", "fail");
  std::vector<std::string> reports;
  // Without a state folder the probe still runs first; this one passes.
  backend_probe::GuardedInitOptions passing_probe{{"/bin/true"}, std::nullopt};
  auto outcome = init_compute_backends(
      *shell, *lib_, [&](const std::string& m, const std::string&, const std::string&) { reports.push_back(m); },
      passing_probe);
  EXPECT_EQ(outcome.kind, backend_probe::GuardedLoadOutcome::Kind::NotApplied);
  // Both reasons are kept in one text: first why the guard could not be applied, then why the
  // default load failed.
  EXPECT_TRUE(outcome.text.starts_with("no app data dir: ")) << outcome.text;
  EXPECT_TRUE(outcome.text.ends_with("; default backend load failed: init_backends_default: scripted failure "
                                     "(status 3)"))
      << outcome.text;
  // This failure travels in the outcome alone; the report callback isn't used for it.
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(lib_->backends_unavailable(), outcome.text);  // library models refuse with this reason
}

}  // namespace
}  // namespace murvelle::transcription
