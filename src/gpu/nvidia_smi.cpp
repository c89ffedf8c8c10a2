/*
 * Asks nvidia-smi for one GPU's memory figures and turns its text into three checked numbers. The
 * query checks the id and the tool's presence, runs the child under a deadline and an output
 * limit, and hands the captured bytes to the parser. The parser splits, trims and reads numbers
 * through small helpers that work on views into that text, so nothing is copied until the result
 * is built. Each failure comes back as a fixed Dutch text.
 */
#include "gpu/nvidia_smi.h"

#include "gpu/detail/child_output.h"
#include "gpu/gpu_probe.h"
#include "platform/executable_names.h"

#include <optional>
#include <system_error>
#include <vector>

namespace scribolant::gpu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadable = "nvidia-smi uitvoer onleesbaar";
// The tool's answer for one device is one short line; more is not its answer.
constexpr std::size_t kMaxOutput = 65536;

std::string_view trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The parts are views into text, which must outlive them. Empty parts are kept: "1,2," gives three
// parts, the last one empty, and empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// Unsigned decimal, a leading "+" allowed.
std::optional<std::uint64_t> read_number(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // The largest 64-bit value has 20 digits, so longer text is refused, even when it only has
    // extra leading zeros. A lone "+" is empty by now and is refused too.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 just fits, while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

Result<NvidiaSmiVram, std::string> parse_nvidia_smi_output(std::string_view text)
{
    std::optional<std::string_view> line;
    for (std::string_view candidate : split(text, '\n')) {
        candidate = trim(candidate);
        if (candidate.empty())
            continue;
        // A second non-blank line makes the answer ambiguous, so it is refused rather than the
        // first line being picked.
        if (line)
            return Err(std::string(kUnreadable));
        line = candidate;
    }
    if (!line)
        return Err(std::string(kUnreadable));
    const std::vector<std::string_view> fields = split(*line, ',');
    if (fields.size() != 3)
        return Err(std::string(kUnreadable));
    std::optional<std::uint64_t> numbers[3];
    for (std::size_t i = 0; i < 3; ++i) {
        numbers[i] = read_number(trim(fields[i]));
        if (!numbers[i])
            return Err(std::string(kUnreadable));
    }
    // "8192, 1024, 7168" passes as total, used and free. The used figure is not compared with the
    // other two.
    if (*numbers[0] == 0 || *numbers[0] < *numbers[2])
        return Err(std::string(kUnreadable));
    return NvidiaSmiVram{*numbers[0], *numbers[1], *numbers[2]};
}

Result<NvidiaSmiVram, std::string> query_nvidia_smi_vram(std::string_view gpu_id, const NvidiaSmiOptions& options)
{
    // The id becomes part of a command-line argument below, so its form is checked before anything
    // is started.
    if (!is_gpu_uuid_arg(gpu_id))
        return Err(std::string("ongeldige gpu-uuid"));
    const fs::path tool = options.folder / platform::native_executable_name("nvidia-smi.exe");
    std::error_code ec;
    if (!fs::exists(tool, ec))
        return Err(std::string("nvidia-smi ontbreekt"));

    platform::LaunchOptions launch;
    launch.program = tool;
    launch.args = {"--id=" + std::string(gpu_id), "--query-gpu=memory.total,memory.used,memory.free",
                   "--format=csv,noheader,nounits"};
    launch.environment = platform::current_environment();
    launch.stdin_mode = platform::Stdio::Null;
    // Error text is discarded, so that it cannot mix with the line to be parsed.
    launch.stderr_mode = platform::Stdio::Null;
    Result<detail::ChildOutput, detail::ChildOutputError> output = Err(detail::ChildOutputError::SpawnFailed);
    try {
        output = detail::capture_child_output(std::move(launch), std::chrono::steady_clock::now() + options.limit,
                                              kMaxOutput);
    } catch (const std::system_error&) {
        return Err(std::string("nvidia-smi time-out"));
    }
    // Every capture error other than SpawnFailed gets the time-out text.
    if (!output)
        return Err(std::string(output.error() == detail::ChildOutputError::SpawnFailed ? "nvidia-smi start mislukt"
                                                                                       : "nvidia-smi time-out"));
    return parse_nvidia_smi_output(output->bytes);
}

} // namespace scribolant::gpu
