#pragma once
// Compute devices of the speech library and the accelerator choices built on them, plus
// the start-up bring-up of its back ends. Everything takes the loaded library explicitly.
//
//   init_compute_backends(shell, *lib, report);     // once, on the set-up thread
//   AcceleratorPrewarm prewarm(lib);                // then, kept by its owner
//   list_compute_devices(*lib); resolve_device_index(*lib, 1); ...
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_probe/probe.hpp"
#include "transcribe_library/transcribe_library.hpp"
#include "platform/shell.hpp"
#include "settings/enums.hpp"
#include "utils/result.hpp"

namespace murvelle::transcription {

enum class ComputeDeviceType : uint8_t { Cpu = 0, Gpu = 1, IntegratedGpu = 2, Accelerator = 3, Other = 4 };

struct ComputeDevice {
  std::optional<uint32_t> index;  // the library position; absent for a model's bound device
  std::string name;
  std::string description;
  std::string kind;  // "cpu", "gpu", "igpu", "accel", ...
  std::optional<std::string> id;
  uint64_t total_memory = 0;
  uint64_t free_memory = 0;
  const transcribe_device* handle = nullptr;  // owned by the library for the process
  ComputeDeviceType type = ComputeDeviceType::Other;

  // The description, or the name when the description is empty.
  const std::string& display_name() const { return description.empty() ? name : description; }
};

ComputeDeviceType device_type_from_library(int32_t value);
ComputeDevice to_compute_device(LibraryDeviceInfo info, std::optional<uint32_t> index, const transcribe_device* handle);

// Every device the library can describe, in its order; devices it cannot describe are left
// out silently (the index stays the library position).
std::vector<ComputeDevice> list_compute_devices(const TranscribeLibrary& lib);

// The stable identity stored in the settings: the compact JSON array
// [kind,"id",id] or [kind,"name",name]. Never the index, which can change between runs.
std::string compute_device_identity(const ComputeDevice& device);

// The device at an explicit index (--device-index). Errors: "No compute device with index
// {} (see --list-devices)", "Device index {} ({}) cannot host a model".
Result<ComputeDevice> resolve_device_index(const TranscribeLibrary& lib, uint32_t index);

// The stored GPU choice, when the accelerator is gpu and the device is still there;
// otherwise none (a vanished device is logged as a warning).
std::optional<ComputeDevice> resolve_stored_gpu_device(const TranscribeLibrary& lib,
                                                       settings::TranscribeAcceleratorSetting accelerator,
                                                       const std::optional<std::string>& selector);

// An x64 build under ARM64 emulation never uses GPU devices. Linux builds are never emulated.
bool arm64_emulation_detected();

struct GpuDeviceOption {
  std::string id;
  std::string name;
  uint64_t total_vram_mb = 0;
  bool operator==(const GpuDeviceOption&) const = default;
};

struct AvailableAccelerators {
  std::vector<std::string> transcribe;
  std::vector<std::string> ort;
  std::vector<GpuDeviceOption> gpu_devices;
};

// The GPU and integrated-GPU devices as settings-page options, in order.
std::vector<GpuDeviceOption> gpu_device_options(const std::vector<ComputeDevice>& devices);
// Built once per process on first use (the first caller's library), then shared.
const std::vector<GpuDeviceOption>& cached_gpu_device_options(const TranscribeLibrary& lib);

AvailableAccelerators compute_available_accelerators(const TranscribeLibrary& lib);
// {"transcribe":[...],"ort":[...],"gpu_devices":[{"id","name","total_vram_mb"}]} in this order.
nlohmann::ordered_json to_json(const AvailableAccelerators& accelerators);

// The body of the get_available_accelerators command: computed off the caller's thread;
// an exception there fails with "get_available_accelerators panicked".
Result<nlohmann::ordered_json> get_available_accelerators(LibraryPtr lib);

void prewarm_available_accelerators(const TranscribeLibrary& lib);

// Fills the once-built accelerator answer on a thread of its own; joins on destruction.
class AcceleratorPrewarm {
 public:
  explicit AcceleratorPrewarm(LibraryPtr lib);
  ~AcceleratorPrewarm();
  AcceleratorPrewarm(const AcceleratorPrewarm&) = delete;
  AcceleratorPrewarm& operator=(const AcceleratorPrewarm&) = delete;

 private:
  std::thread thread_;
};

// Sends one warning-level event with one tag to the crash-reporting service when it is
// active; does nothing otherwise.
using WarningReporter =
    std::function<void(const std::string& message, const std::string& tag, const std::string& value)>;

// Brings the back ends up once per process: the log hook, the guarded load (probe, marker
// files, CPU-only fallback) and the device log. Never fails; the outcome is returned for
// the caller's information. When no back end was loaded, the library is marked so that its
// model loads refuse with the reason.
backend_probe::GuardedLoadOutcome init_compute_backends(platform::Shell& shell, const TranscribeLibrary& lib,
                                                        const WarningReporter& report = {},
                                                        const backend_probe::GuardedInitOptions& options = {});

}  // namespace murvelle::transcription
