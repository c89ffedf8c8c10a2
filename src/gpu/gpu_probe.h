#pragma once
// The GPU probe's two child modes. The CUDA driver is never loaded into the
// application itself: the executable is started again as a short-lived
// child, "--gpu-probe" to list the CUDA devices, "--gpu-probe --verify
// <GPU id>" (with CUDA_VISIBLE_DEVICES set to that id) to confirm one. Each
// child prints exactly one compact JSON line on standard output and exits 0;
// a driver that hangs or crashes only takes the child with it.

#include "common/json/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::gpu {

enum class ProbeChildKind { RunApplication, ProbeChild, VerifyChild };

struct ProbeChildMode {
    ProbeChildKind kind = ProbeChildKind::RunApplication;
    std::string gpu_id;  // VerifyChild only
};

// The whole command line, the program's path first. "--gpu-probe" must be
// argument 1 exactly; "--verify" and a GPU identifier after it select the
// verify child, anything else after it the plain probe.
ProbeChildMode parse_gpu_probe_args(const std::vector<std::string>& args);

// "GPU-" and five groups of 8, 4, 4, 4 and 12 hexadecimal digits (either
// case) joined by "-".
bool is_gpu_uuid_arg(std::string_view text);

// ---- the two lines ---------------------------------------------------------

enum class ComputeMode { Default, ExclusiveProcess, Prohibited, Unknown };

struct ProbeDevice {
    std::uint32_t index = 0;
    std::string uuid;  // empty when not obtained
    std::string name;
    std::uint32_t compute_capability_major = 0;
    std::uint32_t compute_capability_minor = 0;
    std::uint64_t total_vram_mb = 0;  // MiB
    std::uint64_t free_vram_mb = 0;   // MiB, in a fresh context; 0 when not measured
    ComputeMode compute_mode = ComputeMode::Unknown;
    bool functional = false;
    std::optional<std::string> reason;  // "deviceGetFailed", "uuidFailed", "attrIncomplete"
    bool operator==(const ProbeDevice&) const = default;
};

struct ProbePayload {
    std::uint32_t probe_schema_version = 1;
    bool cuda_available = false;
    std::optional<std::int32_t> driver_version;
    std::vector<ProbeDevice> devices;  // at most 8
    bool operator==(const ProbePayload&) const = default;
};

struct VerifyPayload {
    bool cuda_available = false;
    std::uint32_t device_count = 0;
    std::optional<std::string> uuid;
    bool usable = false;
    bool operator==(const VerifyPayload&) const = default;
};

// Compact JSON, keys in wire order, without the line feed.
std::string probe_payload_line(const ProbePayload& payload);
std::string verify_payload_line(const VerifyPayload& payload);

// A child's whole output, white space trimmed at both ends, must be exactly
// one object of the form; unknown keys are ignored, repeated keys, wrong
// types and numbers out of range refuse the line.
std::optional<ProbePayload> read_probe_payload(std::string_view text);
std::optional<VerifyPayload> read_verify_payload(std::string_view text);

// ---- the driver ------------------------------------------------------------

// Where the CUDA driver (libcuda.so.1) is looked for and loaded from: one
// folder, and the driver file in it.
struct DriverLocation {
    std::filesystem::path folder;
    std::filesystem::path file;
};

// The first system library folder that holds libcuda.so.1 (or, when none
// does, the first folder, where nothing will load).
DriverLocation system_driver_location();

// Whether libcuda.so.1 exists in a system library folder. Loads nothing.
bool nvcuda_present();

// The device list (at most 8 devices) and the verification of visible
// device 0 (1 MiB allocated and freed in a fresh context). Every failure of
// the driver is folded into the payload. The driver is loaded from
// `driver.file`, accepted only when the file actually mapped lies in
// `driver.folder`, and unloaded before returning.
ProbePayload enumerate_cuda_devices(const DriverLocation& driver);
VerifyPayload verify_cuda_device(const DriverLocation& driver);

// Each writes its one line (and a line feed) to standard output, nothing
// else, and returns. The program entry calls them before any other start-up
// step and then ends with exit code 0.
void run_gpu_probe_child(const DriverLocation& driver = system_driver_location());
void run_gpu_verify_child(std::string_view gpu_id, const DriverLocation& driver = system_driver_location());

} // namespace scribolant::gpu
