// Window hand-offs that stall: a page script (or a page whose reader died)
// opens many recording hand-offs through the window transport, sends each
// command and at most its first piece, and then nothing. What the core
// holds for them meanwhile: threads, resident memory, and how many it keeps
// open or refuses at once. One hand-off first, as the reference.
//
// Each hand-off goes through the real window transport (pieced body of a
// declared 100 MB WAV) into the real hand-off writer; the router's handler
// is the product's, without the unlock gate. Goals: one stalled hand-off
// costs about what it sent, not a piece's buffers (RSS growth < 1 MB); for
// 1,000 hand-offs, threads and resident memory no more than for a few dozen
// (threads < 64, RSS growth < 200 MB). Usage: stalled_uploads [hand-offs,
// default 1000].
// Not run by CI.

#include "app/command_table.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "audio_ingest/pipeline_wav.h"
#include "shell/body_pieces.h"
#include "shell/window_transport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace scribolant;
using namespace std::chrono_literals;

namespace {

std::uint64_t status_value(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1));
    return 0;
}

platform::CommandRequest request(const std::string& name, std::string body)
{
    platform::CommandRequest r;
    r.method = "POST";
    r.path = "/" + name;
    r.body = std::move(body);
    r.headers["content-type"] = "application/octet-stream";
    r.headers["origin"] = std::string(platform::page_origin);
    r.page_uri = std::string(platform::page_origin) + "/";
    return r;
}

// A WAV header claiming 100 MB of 16 kHz mono audio.
std::string wav_head()
{
    const std::uint32_t data = 100'000'000;
    std::string h = "RIFF";
    auto u32 = [&h](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&h](std::uint16_t v) {
        h.push_back(static_cast<char>(v & 0xFF));
        h.push_back(static_cast<char>(v >> 8));
    };
    u32(36 + data);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    h += "data";
    u32(data);
    return h;
}

struct Opened {
    int refused_at_once = 0;
    std::uint64_t threads = 0;
    double rss_mb = 0;
};

Opened open_stalled(app::Router& router, int count, int first_id)
{
    const std::uint64_t threads_before = status_value("Threads");
    const std::uint64_t rss_before = status_value("VmRSS");
    auto refused = std::make_shared<std::atomic<int>>(0);  // answers may come after this returns
    const std::string head = wav_head();
    for (int i = 0; i < count; ++i) {
        const std::string id = "stalled-" + std::to_string(first_id + i);
        platform::CommandRequest command = request("write_pipeline_wav", "");
        command.headers["session-id"] = id;
        command.headers["sha256"] = std::string(64, '0');
        command.headers["scribolant-body-id"] = id;
        command.headers["scribolant-body-length"] = std::to_string(head.size() + 100'000'000);
        shell::handle_command(router, command, [refused](platform::SchemeResponse response) {
            if (response.status != 200)
                ++*refused;
        });
        platform::CommandRequest piece = request("write_pipeline_wav", head);
        piece.headers["scribolant-piece-of"] = id;
        piece.headers["scribolant-piece-offset"] = "0";
        shell::handle_command(router, piece, [](platform::SchemeResponse) {});
    }
    std::this_thread::sleep_for(2s);  // every transfer has begun and waits
    return {refused->load(), status_value("Threads") - threads_before,
            (static_cast<double>(status_value("VmRSS")) - static_cast<double>(rss_before)) / 1024.0};
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const fs::path root = fs::temp_directory_path() / ("scribolant-stalled-uploads-" + std::to_string(::getpid()));
    fs::create_directories(root / "cache");
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    app::StateRegistry states;
    app::EventSink events;
    app::Router router(states, events, app::command_table());
    router.set_handler("write_pipeline_wav", [](app::Invocation& inv) -> Result<app::Answer, std::string> {
        std::optional<audio_ingest::RawBody> body;
        if (const auto& stream = inv.call.body_stream)
            body.emplace(stream->size(), [&stream](char* into, std::size_t size) { return stream->read(into, size); });
        auto path = TRY(audio_ingest::write_pipeline_wav(inv.call.headers, body ? &*body : nullptr, ""));
        return app::Answer(json::Value(std::move(path)));
    });

    std::printf("stalled window hand-offs (declared 100 MB each, first piece sent, then nothing)\n");
    std::printf("%-28s %10s %10s %12s %14s  %s\n", "hand-offs", "refused", "threads+", "RSS+ MB", "MB a hand-off",
                "goal (one: RSS+ < 1 MB; many: threads < 64, RSS+ < 200 MB)");
    const Opened one = open_stalled(router, 1, 0);
    const bool one_met = one.rss_mb < 1;
    std::printf("%-28s %10d %10llu %12.1f %14.2f  %s\n", "1", one.refused_at_once,
                static_cast<unsigned long long>(one.threads), one.rss_mb, one.rss_mb, one_met ? "met" : "MISSED");
    const Opened many = open_stalled(router, count, 1);
    const bool many_met = many.threads < 64 && many.rss_mb < 200;
    std::printf("%-28s %10d %10llu %12.1f %14.2f  %s\n", (std::to_string(count) + " more").c_str(),
                many.refused_at_once, static_cast<unsigned long long>(many.threads), many.rss_mb,
                many.rss_mb / count, many_met ? "met" : "MISSED");
    std::fflush(stdout);
    const bool met = one_met && many_met;
    std::error_code error;
    fs::remove_all(root, error);
    std::_Exit(met ? 0 : 1);  // the stalled transfers are left as they are
}
