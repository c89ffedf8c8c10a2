/*
 * Does the work of the two child modes that load the CUDA driver, and holds the readers for the
 * lines they print. The arguments select a mode; the child then loads the driver into a table of
 * entry points, calls cuInit before any other entry point, gathers a payload and writes it to
 * standard output as one line of JSON. The read functions turn such a line back into the same
 * structure. A failed driver call does not stop the line from being written: the payload keeps
 * what was learned up to then.
 */
#include "gpu/gpu_probe.h"

#include "common/utf8.h"
#include "gpu/cuda_driver_api.h"
#include "platform/executable_names.h"
#include "platform/shared_library.h"
#include "platform/system_info.h"

#include <cstdio>
#include <cstring>
#include <system_error>

namespace scribolant::gpu {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDevices = 8;

std::string_view compute_mode_text(ComputeMode mode)
{
    switch (mode) {
    case ComputeMode::Default:
        return "default";
    case ComputeMode::ExclusiveProcess:
        return "exclusiveProcess";
    case ComputeMode::Prohibited:
        return "prohibited";
    case ComputeMode::Unknown:
        break;
    }
    return "unknown";
}

// Searches through compute_mode_text, so each spelling exists in one place and the writer and the
// reader cannot drift apart.
std::optional<ComputeMode> compute_mode_from_text(std::string_view text)
{
    for (ComputeMode mode : {ComputeMode::Default, ComputeMode::ExclusiveProcess, ComputeMode::Prohibited,
                             ComputeMode::Unknown})
        if (compute_mode_text(mode) == text)
            return mode;
    return std::nullopt;
}

// The driver's value of device attribute 20.
ComputeMode compute_mode_from_attribute(int value)
{
    // A value without a case here, such as 1, becomes Unknown, and list_device then reports the
    // device as not functional.
    switch (value) {
    case 0:
        return ComputeMode::Default;
    case 2:
        return ComputeMode::Prohibited;
    case 3:
        return ComputeMode::ExclusiveProcess;
    default:
        return ComputeMode::Unknown;
    }
}

// ---- the driver API ---------------------------------------------------------

struct CudaDriverApi {
    // Kept beside the pointers because they point into this mapped library and are of no use
    // without it.
    platform::SharedLibrary library;
    cuda::cuInit_t cuInit = nullptr;
    cuda::cuDriverGetVersion_t cuDriverGetVersion = nullptr;
    cuda::cuDeviceGetCount_t cuDeviceGetCount = nullptr;
    cuda::cuDeviceGet_t cuDeviceGet = nullptr;
    cuda::cuDeviceGetName_t cuDeviceGetName = nullptr;
    cuda::cuDeviceGetUuid_t cuDeviceGetUuid = nullptr;
    cuda::cuDeviceGetAttribute_t cuDeviceGetAttribute = nullptr;
    // The _v2 suffix is part of the exported symbol's name. For the memory calls it matters: the
    // plain names are older entry points with 32-bit sizes, which would not fit the types used
    // here.
    cuda::cuDeviceTotalMem_t cuDeviceTotalMem_v2 = nullptr;
    cuda::cuCtxCreate_t cuCtxCreate_v2 = nullptr;
    cuda::cuMemGetInfo_t cuMemGetInfo_v2 = nullptr;
    cuda::cuCtxDestroy_t cuCtxDestroy_v2 = nullptr;
    cuda::cuMemAlloc_t cuMemAlloc_v2 = nullptr;
    cuda::cuMemFree_t cuMemFree_v2 = nullptr;
};

template <typename Fn>
bool resolve(const platform::SharedLibrary& library, const char* name, Fn& out)
{
    // The cast takes the type from the variable passed in, so nothing checks that the name and the
    // type belong together. Each call must pair them correctly.
    out = reinterpret_cast<Fn>(library.symbol(name));
    return out != nullptr;
}

// The table exists only when the driver loaded from its folder (the file
// actually mapped, links resolved, lies there) and all 13 entry points are
// found.
std::optional<CudaDriverApi> cuda_driver_api(const DriverLocation& driver)
{
    auto library = platform::SharedLibrary::open(driver.file);
    if (!library)
        return std::nullopt;
    CudaDriverApi api;
    api.library = std::move(library).value();
    // Resolved ahead of the others because its address is what tells which file was really mapped.
    if (!resolve(api.library, "cuInit", api.cuInit))
        return std::nullopt;
    std::error_code ec;
    // Links in the folder are resolved before comparing, since the mapped file's path has its
    // links resolved too. If /lib is a link to /usr/lib, a driver found through /lib still
    // matches. The parent must be equal, so a file in a subfolder does not pass.
    const fs::path folder = fs::canonical(driver.folder, ec);
    const fs::path mapped = platform::SharedLibrary::mapped_file_of(reinterpret_cast<const void*>(api.cuInit));
    if (ec || mapped.empty() || mapped.parent_path() != folder)
        return std::nullopt;
    const bool all = resolve(api.library, "cuDriverGetVersion", api.cuDriverGetVersion) &&
                     resolve(api.library, "cuDeviceGetCount", api.cuDeviceGetCount) &&
                     resolve(api.library, "cuDeviceGet", api.cuDeviceGet) &&
                     resolve(api.library, "cuDeviceGetName", api.cuDeviceGetName) &&
                     resolve(api.library, "cuDeviceGetUuid", api.cuDeviceGetUuid) &&
                     resolve(api.library, "cuDeviceGetAttribute", api.cuDeviceGetAttribute) &&
                     resolve(api.library, "cuDeviceTotalMem_v2", api.cuDeviceTotalMem_v2) &&
                     resolve(api.library, "cuCtxCreate_v2", api.cuCtxCreate_v2) &&
                     resolve(api.library, "cuMemGetInfo_v2", api.cuMemGetInfo_v2) &&
                     resolve(api.library, "cuCtxDestroy_v2", api.cuCtxDestroy_v2) &&
                     resolve(api.library, "cuMemAlloc_v2", api.cuMemAlloc_v2) &&
                     resolve(api.library, "cuMemFree_v2", api.cuMemFree_v2);
    if (!all)
        return std::nullopt;
    return api;
}

// Writes the 16 bytes as 32 lower-case hex digits, with a dash before bytes 4, 6, 8 and 10, which
// gives groups of 8, 4, 4, 4 and 12 digits.
std::optional<std::string> format_gpu_uuid(const CudaDriverApi& api, cuda::CUdevice device)
{
    cuda::CUuuid uuid{};
    if (api.cuDeviceGetUuid(&uuid, device) != 0)
        return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "GPU-";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        // Plain char may be signed. Without the cast a byte such as 0xf0 would be negative and its
        // shifted value would index in front of the digits.
        const auto byte = static_cast<unsigned char>(uuid.bytes[i]);
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    // The same test guards the --verify argument, so a UUID that is reported here is also one that
    // can be passed back to a child.
    if (!is_gpu_uuid_arg(text))
        return std::nullopt;
    return text;
}

// Gives a device that could not be identified an entry of its own, so it still shows up in the
// list under its index. The remaining fields stay at their defaults.
ProbeDevice failed_device(std::uint32_t index, const char* reason)
{
    ProbeDevice device;
    device.index = index;
    device.reason = reason;
    return device;
}

// Failures come in two grades. Without a handle or a UUID the entry ends at once; after that, each
// query that fails leaves its field at the default and the rest are still asked, so a partly
// readable device keeps what it did reveal.
ProbeDevice list_device(const CudaDriverApi& api, int ordinal)
{
    const auto index = static_cast<std::uint32_t>(ordinal);
    cuda::CUdevice handle = 0;
    if (api.cuDeviceGet(&handle, ordinal) != 0)
        return failed_device(index, "deviceGetFailed");
    std::optional<std::string> uuid = format_gpu_uuid(api, handle);
    if (!uuid)
        return failed_device(index, "uuidFailed");

    ProbeDevice device;
    device.index = index;
    device.uuid = std::move(*uuid);
    // The length is bounded by the buffer in case the driver leaves no terminator, and bytes that
    // are not UTF-8 are replaced, as the name goes into JSON. A name that cannot be read does not
    // make the device incomplete.
    char name[256] = {};
    if (api.cuDeviceGetName(name, static_cast<int>(sizeof name), handle) == 0)
        device.name = utf8::decode_lossy(std::string_view(name, strnlen(name, sizeof name)));

    bool complete = true;
    int major = 0;
    int minor = 0;
    if (api.cuDeviceGetAttribute(&major, cuda::kAttrComputeCapabilityMajor, handle) == 0) {
        device.compute_capability_major = static_cast<std::uint32_t>(major);
        if (api.cuDeviceGetAttribute(&minor, cuda::kAttrComputeCapabilityMinor, handle) == 0)
            device.compute_capability_minor = static_cast<std::uint32_t>(minor);
        else
            complete = false;
    } else {
        complete = false;
    }
    int mode = -1;
    // A failed query counts as Unknown, the same as a value without a meaning here, so one test
    // below covers both.
    device.compute_mode = api.cuDeviceGetAttribute(&mode, cuda::kAttrComputeMode, handle) == 0
                              ? compute_mode_from_attribute(mode)
                              : ComputeMode::Unknown;
    std::size_t total = 0;
    if (api.cuDeviceTotalMem_v2(&total, handle) == 0)
        device.total_vram_mb = total >> 20;
    else
        complete = false;

    cuda::CUcontext context = nullptr;
    // Free memory is reported for the calling thread's current context, and creating a context
    // makes it current. If this fails, only free_vram_mb is lost; the device can still be
    // functional.
    if (api.cuCtxCreate_v2(&context, 0, handle) == 0 && context) {
        std::size_t free_bytes = 0;
        std::size_t total_bytes = 0;
        if (api.cuMemGetInfo_v2(&free_bytes, &total_bytes) == 0)
            device.free_vram_mb = free_bytes >> 20;
        // Destroyed before the next device is listed, so contexts do not pile up and hold memory.
        api.cuCtxDestroy_v2(context);
    }

    // Prohibited is a known mode and passes here. The mode itself travels in the payload, so its
    // reader can tell such a device apart.
    device.functional = complete && device.compute_mode != ComputeMode::Unknown;
    if (!device.functional)
        device.reason = "attrIncomplete";
    return device;
}

void write_line(const std::string& line)
{
    // The newline is joined on first so that the whole line goes out in one write. The flush hands
    // it over at once, so it is not lost if the process ends abruptly afterwards.
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// ---- reading the lines -------------------------------------------------------

std::optional<json::Node> one_object(std::string_view text)
{
    // Trimming takes off the newline that write_line added. Valid JSON that is not an object, such
    // as a bare number, is refused as well.
    auto node = json::parse(utf8::trim(text));
    if (!node || !node->is_object())
        return std::nullopt;
    return std::move(node).value();
}

json::Read<ProbeDevice> read_device(const json::Node& node)
{
    if (!node.is_object())
        return Err(json::invalid_type(node, "struct ProbeDevice"));
    // These names must match the keys probe_payload_line writes. TRY leaves the function at the
    // first field that does not read, so no half-filled device is returned.
    auto r = TRY(json::Record::open(node, "struct ProbeDevice",
                                    {"index", "uuid", "name", "computeCapabilityMajor", "computeCapabilityMinor",
                                     "totalVramMb", "freeVramMb", "computeMode", "functional", "reason"}));
    ProbeDevice d;
    d.index = TRY(json::read_u32(*TRY(r.required("index"))));
    d.uuid = TRY(json::read_string(*TRY(r.required("uuid"))));
    d.name = TRY(json::read_string(*TRY(r.required("name"))));
    d.compute_capability_major = TRY(json::read_u32(*TRY(r.required("computeCapabilityMajor"))));
    d.compute_capability_minor = TRY(json::read_u32(*TRY(r.required("computeCapabilityMinor"))));
    d.total_vram_mb = TRY(json::read_u64(*TRY(r.required("totalVramMb"))));
    d.free_vram_mb = TRY(json::read_u64(*TRY(r.required("freeVramMb"))));
    // The node is kept apart from its text so that the error for an unknown mode can refer to it.
    const json::Node* mode_node = TRY(r.required("computeMode"));
    const std::string mode = TRY(json::read_string(*mode_node));
    const std::optional<ComputeMode> parsed = compute_mode_from_text(mode);
    if (!parsed)
        return Err(json::invalid_value(*mode_node, "a compute mode"));
    d.compute_mode = *parsed;
    d.functional = TRY(json::read_bool(*TRY(r.required("functional"))));
    // The writer leaves the key out when there is no reason, so its absence is normal and not an
    // error.
    if (const json::Node* reason = r.optional_non_null("reason"))
        d.reason = TRY(json::read_string(*reason));
    return d;
}

json::Read<ProbePayload> read_probe(const json::Node& node)
{
    auto r = TRY(json::Record::open(node, "struct ProbePayload",
                                    {"probeSchemaVersion", "cudaAvailable", "driverVersion", "devices"}));
    ProbePayload p;
    // Required, but its value is not examined.
    TRY(r.required("probeSchemaVersion"));
    p.cuda_available = TRY(json::read_bool(*TRY(r.required("cudaAvailable"))));
    if (const json::Node* version = r.optional_non_null("driverVersion"))
        p.driver_version = TRY(json::read_i32(*version));
    // The list may be missing, and the payload then simply has no devices. A driver version that
    // is absent or null is likewise accepted.
    if (const json::Node* devices = r.optional("devices"))
        p.devices = TRY(json::read_list<ProbeDevice>(*devices, read_device));
    return p;
}

json::Read<VerifyPayload> read_verify(const json::Node& node)
{
    auto r = TRY(json::Record::open(node, "struct VerifyPayload", {"cudaAvailable", "deviceCount", "uuid", "usable"}));
    VerifyPayload p;
    p.cuda_available = TRY(json::read_bool(*TRY(r.required("cudaAvailable"))));
    p.device_count = TRY(json::read_u32(*TRY(r.required("deviceCount"))));
    if (const json::Node* uuid = r.optional_non_null("uuid"))
        p.uuid = TRY(json::read_string(*uuid));
    p.usable = TRY(json::read_bool(*TRY(r.required("usable"))));
    return p;
}

} // namespace

// args[0] is the program itself, so the switch must come directly after it. A --verify whose UUID
// is missing or malformed does not fail: it falls through to the plain probe. Arguments after the
// UUID are ignored.
ProbeChildMode parse_gpu_probe_args(const std::vector<std::string>& args)
{
    if (args.size() < 2 || args[1] != "--gpu-probe")
        return {};
    if (args.size() >= 4 && args[2] == "--verify" && utf8::is_valid(args[3]) && is_gpu_uuid_arg(args[3]))
        return {ProbeChildKind::VerifyChild, args[3]};
    return {ProbeChildKind::ProbeChild, {}};
}

// Accepts "GPU-" followed by hex groups of 8, 4, 4, 4 and 12 digits in either case. It goes
// through the text once, counting the digits since the last dash. Text shorter than the prefix
// fails the first comparison, so removing four characters afterwards stays in range.
bool is_gpu_uuid_arg(std::string_view text)
{
    if (text.substr(0, 4) != "GPU-")
        return false;
    text.remove_prefix(4);
    constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
    std::size_t group = 0;
    std::size_t run = 0;
    for (char c : text) {
        if (c == '-') {
            // Refusing a fifth dash also keeps group at 4 or less, which keeps every index into
            // lengths in range.
            if (group >= 4 || run != lengths[group])
                return false;
            ++group;
            run = 0;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
        ++run;
    }
    // No dash follows the last group, so its length is checked here. Text that stops right after
    // the fourth dash arrives with run at 0 and is refused.
    return group == 4 && run == lengths[4];
}

// Optional values are left out when unset instead of being written as null, and the compact style
// keeps the document on one line. A key changed here must change in read_probe or read_device too.
std::string probe_payload_line(const ProbePayload& payload)
{
    json::Value v = json::Value::object();
    v["probeSchemaVersion"] = payload.probe_schema_version;
    v["cudaAvailable"] = payload.cuda_available;
    if (payload.driver_version)
        v["driverVersion"] = *payload.driver_version;
    v["devices"] = json::Value::array();
    for (const ProbeDevice& d : payload.devices) {
        json::Value dv = json::Value::object();
        dv["index"] = d.index;
        dv["uuid"] = d.uuid;
        dv["name"] = d.name;
        dv["computeCapabilityMajor"] = d.compute_capability_major;
        dv["computeCapabilityMinor"] = d.compute_capability_minor;
        dv["totalVramMb"] = d.total_vram_mb;
        dv["freeVramMb"] = d.free_vram_mb;
        dv["computeMode"] = compute_mode_text(d.compute_mode);
        dv["functional"] = d.functional;
        if (d.reason)
            dv["reason"] = *d.reason;
        v["devices"].push_back(std::move(dv));
    }
    return json::write(v, json::Style::Compact);
}

std::string verify_payload_line(const VerifyPayload& payload)
{
    json::Value v = json::Value::object();
    v["cudaAvailable"] = payload.cuda_available;
    v["deviceCount"] = payload.device_count;
    if (payload.uuid)
        v["uuid"] = *payload.uuid;
    v["usable"] = payload.usable;
    return json::write(v, json::Style::Compact);
}

// Text that is not JSON, is not an object or has a missing or wrong field gives the same empty
// answer; the details of the error are dropped.
std::optional<ProbePayload> read_probe_payload(std::string_view text)
{
    auto node = one_object(text);
    if (!node)
        return std::nullopt;
    auto payload = read_probe(*node);
    if (!payload)
        return std::nullopt;
    return std::move(payload).value();
}

// A line from the plain probe is not mistaken for this one: it has no deviceCount and no usable,
// which are required here.
std::optional<VerifyPayload> read_verify_payload(std::string_view text)
{
    auto node = one_object(text);
    if (!node)
        return std::nullopt;
    auto payload = read_verify(*node);
    if (!payload)
        return std::nullopt;
    return std::move(payload).value();
}

// The first folder holding the file wins, in the order the platform gives. If none does, a path in
// the first folder is returned even though nothing was found there, or one in /usr/lib when the
// list is empty, so a result does not prove that the driver exists.
DriverLocation system_driver_location()
{
    const std::string file = platform::native_library_name("nvcuda.dll");
    const std::vector<fs::path> dirs = platform::system_library_dirs();
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        (void)fs::symlink_status(dir / file, ec);
        if (!ec)
            return {dir, dir / file};
    }
    const fs::path first = dirs.empty() ? fs::path("/usr/lib") : dirs.front();
    return {first, first / file};
}

bool nvcuda_present()
{
    // A second lookup is needed because the location may name a file that was not found. The
    // driver is not loaded for this.
    std::error_code ec;
    (void)fs::symlink_status(system_driver_location().file, ec);
    return !ec;
}

// cuda_available is set once cuInit succeeds, before any device is counted. A payload can
// therefore say that CUDA works and still list nothing, for example when the count fails or is 0.
ProbePayload enumerate_cuda_devices(const DriverLocation& driver)
{
    ProbePayload payload;
    std::optional<CudaDriverApi> api = cuda_driver_api(driver);
    if (!api || api->cuInit(0) != 0)
        return payload;
    payload.cuda_available = true;
    int version = 0;
    if (api->cuDriverGetVersion(&version) == 0)
        payload.driver_version = version;
    int count = 0;
    if (api->cuDeviceGetCount(&count) != 0 || count <= 0)
        return payload;
    // Caps the length of the line: a driver that counts 10 devices has ordinals 0 to 7 listed and
    // the last two left out.
    const int listed = std::min(count, static_cast<int>(kMaxDevices));
    for (int i = 0; i < listed; ++i)
        payload.devices.push_back(list_device(*api, i));
    return payload;
}

// Goes further than the listing by really using a device: it creates a context, allocates memory
// and releases both. Exactly one device must be visible. With two, the payload carries the count
// of 2 and stops before any UUID is read.
VerifyPayload verify_cuda_device(const DriverLocation& driver)
{
    VerifyPayload payload;
    std::optional<CudaDriverApi> api = cuda_driver_api(driver);
    int count = 0;
    // The order is essential: the table must exist before it is used, and cuInit must succeed
    // before the count is asked for.
    if (!api || api->cuInit(0) != 0 || api->cuDeviceGetCount(&count) != 0)
        return payload;
    payload.cuda_available = true;
    payload.device_count = count < 0 ? 0 : static_cast<std::uint32_t>(count);
    cuda::CUdevice device = 0;
    if (count != 1 || api->cuDeviceGet(&device, 0) != 0)
        return payload;
    payload.uuid = format_gpu_uuid(*api, device);
    cuda::CUcontext context = nullptr;
    if (api->cuCtxCreate_v2(&context, 0, device) != 0 || !context)
        return payload;
    cuda::CUdeviceptr memory = 0;
    // One MB is enough to show that the device accepts an allocation. If it does not, the context
    // still has to be destroyed before returning.
    if (api->cuMemAlloc_v2(&memory, 1048576) != 0) {
        api->cuCtxDestroy_v2(context);
        return payload;
    }
    // Both results are taken before they are combined. Joining the calls directly with && would
    // skip destroying the context whenever the free had failed.
    const bool freed = api->cuMemFree_v2(memory) == 0;
    const bool destroyed = api->cuCtxDestroy_v2(context) == 0;
    payload.usable = freed && destroyed;
    return payload;
}

// A line is printed even when the driver could not be loaded, so the reader can tell a machine
// without CUDA from a child that died.
void run_gpu_probe_child(const DriverLocation& driver) { write_line(probe_payload_line(enumerate_cuda_devices(driver))); }

void run_gpu_verify_child(std::string_view, const DriverLocation& driver)
{
    write_line(verify_payload_line(verify_cuda_device(driver)));
}

} // namespace scribolant::gpu
