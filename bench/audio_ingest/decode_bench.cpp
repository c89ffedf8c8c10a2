// Decoding an imported recording to decoded.pcm, against
// `ffmpeg -ac 1 -ar 16000 -f s16le` on the same file in the same run.
//
//   audio_ingest_decode_bench [minutes]   (default 60)
//
// Makes a 44.1 kHz stereo MP3 of the given length with ffmpeg (speech-like:
// a tone with a slow tremolo and quiet noise), then runs each decode as a
// child process of its own, so that its time and its peak resident memory
// are its alone. Prints the times, the ratio (goal: at most 1.3) and both
// peak RSS figures (goal: below 50 MB for ours). The files live in a fresh
// folder under the system temporary folder and are removed at the end. Not
// run by CI.

#include "audio_ingest/decode.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct RemoveOnExit {
    fs::path dir;
    ~RemoveOnExit()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

struct Run {
    bool ok = false;
    double seconds = 0.0;
    double peak_mb = 0.0;
};

// Runs argv as a child and reports its wall time and peak RSS.
Run run_child(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return {};
    Run run;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB -> MiB
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    // Child mode: one decode, as ingest_decode_finish runs it.
    if (argc == 4 && std::string(argv[1]) == "--decode") {
        auto decoded = scribolant::audio_ingest::decode_upload_to_pcm(argv[2], argv[3], "mp3", [] { return false; });
        if (!decoded) {
            std::fprintf(stderr, "decode failed: %s\n", decoded.error().display().c_str());
            return 1;
        }
        std::printf("%llu samples\n", static_cast<unsigned long long>(*decoded));
        return 0;
    }
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;

    std::random_device seed;
    RemoveOnExit cleanup{fs::temp_directory_path() / ("scribolant-decode-bench-" + std::to_string(seed()))};
    fs::create_directories(cleanup.dir);
    const fs::path mp3 = cleanup.dir / "source.mp3";
    const std::string seconds = std::to_string(minutes * 60);
    std::printf("making a %d-minute 44.1 kHz stereo MP3...\n", minutes);
    std::fflush(stdout);
    Run made = run_child({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "sine=frequency=220:sample_rate=44100:duration=" + seconds, "-f", "lavfi", "-i",
                          "anoisesrc=color=pink:amplitude=0.05:sample_rate=44100:duration=" + seconds,
                          "-filter_complex", "[0][1]amix=inputs=2,tremolo=f=3:d=0.7,aformat=channel_layouts=stereo",
                          "-c:a", "libmp3lame", "-b:a", "128k", mp3.string()});
    if (!made.ok) {
        std::fprintf(stderr, "ffmpeg could not make the MP3\n");
        return 1;
    }

    Run ours = run_child({"/proc/self/exe", "--decode", mp3.string(), (cleanup.dir / "decoded.pcm").string()});
    Run theirs = run_child({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", mp3.string(),
                            "-ac", "1", "-ar", "16000", "-f", "s16le", (cleanup.dir / "ffmpeg.pcm").string()});
    if (!ours.ok || !theirs.ok) {
        std::fprintf(stderr, "a decode failed (ours: %d, ffmpeg: %d)\n", ours.ok, theirs.ok);
        return 1;
    }
    std::printf("decode_upload_to_pcm: %.2f s, peak RSS %.1f MiB\n", ours.seconds, ours.peak_mb);
    std::printf("ffmpeg -ac 1 -ar 16000: %.2f s, peak RSS %.1f MiB\n", theirs.seconds, theirs.peak_mb);
    std::printf("ratio ours/ffmpeg: %.2f (goal <= 1.3); our peak RSS %.1f MiB (goal < 50 MB)\n",
                ours.seconds / theirs.seconds, ours.peak_mb);
    return 0;
}
