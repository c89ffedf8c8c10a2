// The two ways a meeting's audio reaches a run, against tools that do the
// same reading in the same run:
//   - the router decoding a start_background_pipeline call whose wavData
//     holds a 60-minute WAV (16 kHz mono 16-bit, 115 MB as a JSON array of
//     numbers), beside `jq length` on the same JSON; wall time and peak RSS
//     of each as its own process (/usr/bin/time);
//   - write_pipeline_wav of 345 MB (staging file, flush, read back, hash,
//     rename), beside `sha256sum` of the same bytes.
// Files live in a fresh folder under the system temporary folder and are
// removed at the end. Not run by CI.
//
//   pipeline_input_bench                 both measurements
//   pipeline_input_bench --minutes N     a WAV of N minutes in the call (default 60)
//   pipeline_input_bench --decode FILE   (internal) decode one call, print seconds

#include "app/command_table.h"
#include "bench/support/run_command.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "audio_ingest/pipeline_wav.h"
#include "common/crypto.h"
#include "common/diag.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace scribolant;

namespace {

constexpr std::size_t wav_bytes_per_minute = 60ull * 32000;
constexpr std::size_t write_size = 345ull * 1000 * 1000;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct RemoveOnExit {
    fs::path dir;
    ~RemoveOnExit()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed)
{
    std::string bytes(size, '\0');
    std::mt19937_64 gen(seed);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word = gen();
        std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// --decode FILE: the JSON body as the transports hand it to the router:
// parsed by the router (byte lists packed as they are read), then decoded.
int decode_mode(const char* file)
{
    const std::string body = read_all(file);
    app::StateRegistry states;
    app::EventSink events;
    app::Router router(states, events, app::command_table());
    const std::string name = "start_background_pipeline";
    auto start = std::chrono::steady_clock::now();
    auto node = router.parse_payload(name, body);
    if (!node) {
        std::fprintf(stderr, "parse: %s\n", node.error().text().c_str());
        return 1;
    }
    app::Call call{name, std::move(node).value(), {}};
    auto args = app::decode_args(*router.find(name), call);
    double took = seconds_since(start);
    if (!args) {
        std::fprintf(stderr, "decode: %s\n", args.error().c_str());
        return 1;
    }
    std::printf("%.6f %zu\n", took, args->bytes("wavData").size());
    return 0;
}

struct Measured {
    double seconds = 0;
    long peak_kib = 0;
    std::string out;
};

// Runs a shell command under /usr/bin/time: wall seconds, peak RSS, stdout.
std::optional<Measured> measure(const std::string& command, const fs::path& dir)
{
    const fs::path report = dir / "time.txt";
    const std::string line = "/usr/bin/time -f '%e %M' -o '" + report.string() + "' " + command;
    auto ran = scribolant::bench::run_command(line);
    if (!ran)
        return std::nullopt;
    Measured m;
    m.out = std::move(ran->out);
    std::ifstream in(report);
    if (!(in >> m.seconds >> m.peak_kib))
        return std::nullopt;
    return m;
}

int compare_decoding(const fs::path& dir, const char* self, unsigned minutes)
{
    const std::string wav = pseudo_random_bytes(44 + minutes * wav_bytes_per_minute, 1);
    const fs::path file = dir / "call.json";
    {
        std::ofstream out(file, std::ios::binary);
        out << R"({"sessionId":"bench","wavData":[)";
        for (std::size_t i = 0; i < wav.size(); ++i) {
            if (i)
                out << ',';
            out << static_cast<unsigned>(static_cast<unsigned char>(wav[i]));
        }
        out << "]}";
    }
    const double json_mb = static_cast<double>(fs::file_size(file)) / 1e6;
    std::printf("call: %.1f MB of JSON holding %zu WAV bytes (%u minutes)\n", json_mb, wav.size(), minutes);

    auto ours = measure("'" + std::string(self) + "' --decode '" + file.string() + "'", dir);
    auto jq = measure("jq '.wavData | length' '" + file.string() + "'", dir);
    if (!ours) {
        std::fprintf(stderr, "router decoding failed\n");
        return 1;
    }
    double decode_seconds = std::strtod(ours->out.c_str(), nullptr);
    std::printf("%-26s %7.2f s process, %7.2f s decode (%6.1f MB/s of JSON), peak RSS %7.1f MiB\n",
                "router decode", ours->seconds, decode_seconds, json_mb / decode_seconds, ours->peak_kib / 1024.0);
    if (!jq) {
        std::printf("%-26s not available\n", "jq length");
        return 0;
    }
    std::printf("%-26s %7.2f s process (%6.1f MB/s of JSON), peak RSS %7.1f MiB\n", "jq length", jq->seconds,
                json_mb / jq->seconds, jq->peak_kib / 1024.0);
    std::printf("ratios router/jq: time %.2f, peak RSS %.2f\n", ours->seconds / jq->seconds,
                static_cast<double>(ours->peak_kib) / static_cast<double>(jq->peak_kib));
    return 0;
}

int compare_writing(const fs::path& dir)
{
    const std::string body = pseudo_random_bytes(write_size, 2);
    const std::string digest = crypto::to_hex(crypto::sha256(body));
    const fs::path file = dir / "recording.wav";
    std::ofstream(file, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));

    auto reference = measure("sha256sum '" + file.string() + "'", dir);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);  // the temporary root goes below it
    diag::Capture quiet;  // the command's diagnostic lines
    auto start = std::chrono::steady_clock::now();
    auto written = audio_ingest::write_pipeline_wav({{"session-id", "bench"}, {"sha256", digest}}, body);
    double ours = seconds_since(start);
    if (!written) {
        std::fprintf(stderr, "write_pipeline_wav: %s\n", written.error().c_str());
        return 1;
    }
    const double mb = static_cast<double>(write_size) / 1e6;
    std::printf("%-26s %7.2f s (%6.1f MB/s)\n", "write_pipeline_wav", ours, mb / ours);
    if (!reference) {
        std::printf("%-26s not available\n", "sha256sum");
        return 0;
    }
    if (reference->out.substr(0, 64) != digest)
        std::printf("sha256sum digest differs\n");
    std::printf("%-26s %7.2f s (%6.1f MB/s)\n", "sha256sum", reference->seconds, mb / reference->seconds);
    std::printf("ratio write_pipeline_wav/sha256sum: time %.2f\n", ours / reference->seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--decode") == 0)
        return decode_mode(argv[2]);
    unsigned minutes = 60;
    if (argc == 3 && std::strcmp(argv[1], "--minutes") == 0)
        minutes = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    std::random_device seed;
    RemoveOnExit guard{fs::temp_directory_path() / ("scribolant-input-bench-" + std::to_string(seed()))};
    fs::create_directories(guard.dir);
    int decoding = compare_decoding(guard.dir, fs::canonical("/proc/self/exe").c_str(), minutes);
    int writing = compare_writing(guard.dir);
    return decoding != 0 ? decoding : writing;
}
