/*
 * Turns the speech library's device handles into ComputeDevice values and derives from them the
 * settings-page options, the stored-GPU lookup and the start-up device log. list_compute_devices
 * is the shared enumeration behind the lookups by index and by identity, the option cache and the
 * log, so they all see the same filtering. init_compute_backends has to come first: the option
 * cache is filled once per process, and a list taken before the back ends are up would stay for
 * the rest of the run. AcceleratorPrewarm then fills that cache early on a thread of its own.
 */
#include "managers/transcription/compute_backends.hpp"

#include <future>
#include <mutex>

#include <fmt/format.h>

#include "lib/app_dirs.hpp"
#include "lib/logging.hpp"

namespace murvelle::transcription {
namespace {

constexpr const char* kLogTarget = "murvelle_lib::managers::transcription";

// Decides both what the settings page offers and what a stored choice may resolve to; Cpu,
// Accelerator and Other devices count as no GPU.
bool hosts_gpu(const ComputeDevice& device) {
  return device.type == ComputeDeviceType::Gpu || device.type == ComputeDeviceType::IntegratedGpu;
}

}  // namespace

ComputeDeviceType device_type_from_library(int32_t value) {
  // The range check keeps the cast inside the enum: 2 becomes IntegratedGpu, while -1 or 7 becomes
  // Other.
  if (value < 0 || value > 3) return ComputeDeviceType::Other;
  return static_cast<ComputeDeviceType>(value);
}

// Takes `info` by value so that its strings can be moved out; `handle` is stored as a plain
// pointer and not freed here.
ComputeDevice to_compute_device(LibraryDeviceInfo info, std::optional<uint32_t> index,
                                const transcribe_device* handle) {
  ComputeDevice device;
  device.index = index;
  device.name = std::move(info.name);
  device.description = std::move(info.description);
  device.kind = std::move(info.kind);
  device.id = std::move(info.id);
  device.total_memory = info.memory_total;
  device.free_memory = info.memory_free;
  device.handle = handle;
  device.type = device_type_from_library(info.type);
  return device;
}

std::vector<ComputeDevice> list_compute_devices(const TranscribeLibrary& lib) {
  std::vector<ComputeDevice> devices;
  if (lib.api().device_count() <= 0) return devices;
  for (int32_t i = 0; i < lib.api().device_count(); ++i) {
    const transcribe_device* handle = lib.api().device_get(i);
    if (!handle) continue;
    auto info = library_device_info(lib, handle);
    if (!info) continue;
    // The loop counter is stored, not the position in `devices`: when the library has three
    // devices and the one at 1 is skipped, the result holds indices 0 and 2.
    devices.push_back(to_compute_device(std::move(*info), static_cast<uint32_t>(i), handle));
  }
  if (arm64_emulation_detected()) {
    // Filters on the kind text, not on the type. Erasing entries leaves the index of the remaining
    // devices unchanged.
    std::erase_if(devices, [](const ComputeDevice& d) { return d.kind != "cpu" && d.kind != "accel"; });
  }
  return devices;
}

std::string compute_device_identity(const ComputeDevice& device) {
  // The middle element says which field identifies the device, so an id can't be mistaken for an
  // equal name: ["gpu","id","x"] and ["gpu","name","x"] are different identities. Stored settings
  // are compared with this exact text, so a change of its layout would orphan them.
  nlohmann::json identity = device.id ? nlohmann::json::array({device.kind, "id", *device.id})
                                      : nlohmann::json::array({device.kind, "name", device.name});
  return identity.dump();
}

Result<ComputeDevice> resolve_device_index(const TranscribeLibrary& lib, uint32_t index) {
  for (auto& device : list_compute_devices(lib)) {
    if (device.index != index) continue;
    switch (device.type) {
      case ComputeDeviceType::Cpu:
      case ComputeDeviceType::Gpu:
      case ComputeDeviceType::IntegratedGpu: return std::move(device);
      // An Accelerator or Other device at the requested index ends the search with an error; no
      // other device is substituted.
      default: return fail(fmt::format("Device index {} ({}) cannot host a model", index, device.kind));
    }
  }
  return fail(fmt::format("No compute device with index {} (see --list-devices)", index));
}

std::optional<ComputeDevice> resolve_stored_gpu_device(const TranscribeLibrary& lib,
                                                       settings::TranscribeAcceleratorSetting accelerator,
                                                       const std::optional<std::string>& selector) {
  // These cases return none without a warning, because no stored GPU was asked for or GPUs are
  // ruled out. The warning below is kept for a selector that matches no present device.
  if (accelerator != settings::TranscribeAcceleratorSetting::Gpu || arm64_emulation_detected() || !selector) {
    return std::nullopt;
  }
  for (auto& device : list_compute_devices(lib)) {
    // The type is checked as well as the identity, so a selector that names a CPU device does not
    // match. With duplicate identities the first device wins.
    if (hosts_gpu(device) && compute_device_identity(device) == *selector) return std::move(device);
  }
  logging::warn(kLogTarget,
                "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
                *selector);
  return std::nullopt;
}

bool arm64_emulation_detected() { return false; }

std::vector<GpuDeviceOption> gpu_device_options(const std::vector<ComputeDevice>& devices) {
  std::vector<GpuDeviceOption> options;
  for (const auto& device : devices) {
    if (!hosts_gpu(device)) continue;
    // The shift divides by 1048576 and rounds down: 8589934592 becomes 8192.
    options.push_back({compute_device_identity(device), device.display_name(), device.total_memory >> 20});
  }
  return options;
}

const std::vector<GpuDeviceOption>& cached_gpu_device_options(const TranscribeLibrary& lib) {
  static std::once_flag once;
  static std::vector<GpuDeviceOption> options;
  // Concurrent first callers wait here until the list is complete. If building it throws, the flag
  // stays unset and the next call tries again; after a success the list is not changed, so the
  // returned reference can be shared.
  std::call_once(once, [&] { options = gpu_device_options(list_compute_devices(lib)); });
  return options;
}

AvailableAccelerators compute_available_accelerators(const TranscribeLibrary& lib) {
  AvailableAccelerators answer;
  answer.ort = {"cpu"};
  // The choices depend on emulation only; "gpu" is listed even when gpu_devices turns out empty.
  answer.transcribe = arm64_emulation_detected() ? std::vector<std::string>{"cpu"}
                                                 : std::vector<std::string>{"auto", "cpu", "gpu"};
  answer.gpu_devices = cached_gpu_device_options(lib);
  return answer;
}

nlohmann::ordered_json to_json(const AvailableAccelerators& accelerators) {
  // Created explicitly as an array so that a machine without GPUs yields [] rather than null.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& option : accelerators.gpu_devices) {
    devices.push_back({{"id", option.id}, {"name", option.name}, {"total_vram_mb", option.total_vram_mb}});
  }
  nlohmann::ordered_json out;
  out["transcribe"] = accelerators.transcribe;
  out["ort"] = accelerators.ort;
  out["gpu_devices"] = std::move(devices);
  return out;
}

Result<nlohmann::ordered_json> get_available_accelerators(LibraryPtr lib) {
  // Device enumeration can load drivers; keep it off the caller's (the web view's) thread.
  auto answer = std::async(std::launch::async, [lib] { return compute_available_accelerators(*lib); });
  try {
    // get() blocks until the worker is done and rethrows what it threw, which is how an exception
    // from the enumeration reaches the catch below.
    return to_json(answer.get());
  } catch (...) {
    return fail("get_available_accelerators panicked");
  }
}

void prewarm_available_accelerators(const TranscribeLibrary& lib) { (void)compute_available_accelerators(lib); }

AcceleratorPrewarm::AcceleratorPrewarm(LibraryPtr lib)
    : thread_([lib = std::move(lib)] {
        // An exception that leaves a thread's body terminates the process, so everything is caught
        // inside it.
        try {
          prewarm_available_accelerators(*lib);
        } catch (...) {
          // The settings page computes the answer again on demand.
        }
      }) {}

AcceleratorPrewarm::~AcceleratorPrewarm() {
  // Destroying a joinable std::thread terminates the process. The join can block the owner until a
  // running enumeration ends.
  if (thread_.joinable()) thread_.join();
}

backend_probe::GuardedLoadOutcome init_compute_backends(platform::Shell& shell, const TranscribeLibrary& lib,
                                                        const WarningReporter& report,
                                                        const backend_probe::GuardedInitOptions& options) {
  using Kind = backend_probe::GuardedLoadOutcome::Kind;
  lib.install_log_hook();
  // The markers go where this run keeps its data: the portable Data folder when there is one.
  auto outcome = backend_probe::guarded_init_backends(lib, app_dirs::resolve_app_data_dir(shell), options);
  if (outcome.kind == Kind::CpuOnly) {
    logging::warn(kLogTarget, "compute backends: GPU disabled for this launch, running CPU-only: {}", outcome.text);
    // The reporter is optional, and calling an empty std::function would throw. This branch goes
    // on to the device log, since the CPU back end still works.
    if (report) {
      report(fmt::format("GPU compute backend unavailable, running CPU-only: {}", outcome.text), "backend_fallback",
             "cpu-only");
    }
  } else if (outcome.kind == Kind::Unavailable) {
    logging::warn(kLogTarget,
                  "compute backends: none loaded for this launch, speech library models are unavailable: {}",
                  outcome.text);
    // Marks the library and returns before any device is listed, as there is no back end to
    // enumerate.
    lib.set_backends_unavailable(outcome.text);
    return outcome;
  } else if (outcome.kind == Kind::NotApplied) {
    // NotApplied covers two situations that only the text tells apart. With "backend load failed"
    // in it the library is marked unavailable; any other text is a harmless skip and start-up
    // continues. Rewording that message where it is produced would send real failures down the
    // harmless path.
    if (outcome.text.find("backend load failed") != std::string::npos) {
      logging::warn(kLogTarget, "Failed to initialize transcribe-cpp backends: {}", outcome.text);
      lib.set_backends_unavailable(outcome.text);
      return outcome;
    }
    logging::debug(kLogTarget, "compute backends: guarded load not applied ({})", outcome.text);
  }
  if (arm64_emulation_detected()) {
    logging::warn(kLogTarget,
                  "Windows x64 build is running under emulation on an ARM64 host; disabling transcribe.cpp GPU "
                  "acceleration and using CPU");
  }
  auto devices = list_compute_devices(lib);
  if (logging::enabled(logging::Level::Info, kLogTarget)) {
    std::string listed;
    for (const auto& device : devices) {
      if (!listed.empty()) listed += ", ";
      listed += fmt::format("{} ({})", device.name, device.kind);
    }
    logging::info(kLogTarget, "transcribe-cpp initialized with {} compute device(s): [{}]", devices.size(), listed);
  }
  return outcome;
}

}  // namespace murvelle::transcription
