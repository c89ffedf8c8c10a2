// The import and export commands through the browser transport of the real
// executable (a hard link of it in the sandbox), as the page calls them.

#include "media.h"
#include "platform/process.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace scribolant::audio_ingest {
namespace {

namespace fs = std::filesystem;
using namespace scribolant::testing;

// The static makes the link once per test process, and every ServedCore starts that same file.
// Where a hard link cannot be made, for example across file systems, the executable is copied.
std::string private_exe()
{
    static const fs::path path = [] {
        fs::path target = make_temp_dir("exe") / "scribolant";
        std::error_code ec;
        fs::create_hard_link(build_dir() / "scribolant", target, ec);
        if (ec)
            fs::copy_file(build_dir() / "scribolant", target);
        return target;
    }();
    return path.string();
}

// Runs one served process for the life of the object. The constructor starts it and reads its
// output until the address line gives port and token, post() sends each request with that token,
// and the destructor ends the process with SIGTERM and waits up to 60 s, so its exit work can
// finish before the test goes on.
class ServedCore {
public:
    // `cache` holds the temporary root: <cache>/scribolant/tmp.
    explicit ServedCore(const fs::path& cache)
    {
        platform::LaunchOptions options;
        options.program = private_exe();
        options.args = {"--serve"};
        options.environment = platform::current_environment();
        // The rest of the environment is the test's own, so the process shares XDG_DATA_HOME with
        // the test; the pid file of the sweep test depends on that.
        options.environment["XDG_CACHE_HOME"] = cache.string();
        options.stdout_mode = platform::Stdio::Pipe;
        auto child = platform::spawn(options);
        EXPECT_TRUE(child) << child.error();
        m_child.emplace(std::move(child).value());
        const std::string prefix = "Serving on http://127.0.0.1:";
        char buffer[4096];
        // A read may end in the middle of the address line, so the output is gathered until the
        // prefix and a newline after it are both there. If the output ends or fails first, the
        // port stays 0 and the check below shows what was printed.
        for (;;) {
            auto n = m_child->stdout_pipe->read_some(buffer, sizeof buffer);
            if (!n || *n == 0)
                break;
            out.append(buffer, *n);
            const std::size_t at = out.find(prefix);
            const std::size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end != std::string::npos) {
                const std::string url = out.substr(at + prefix.size(), end - at - prefix.size());
                m_port = std::stoi(url.substr(0, url.find('/')));
                m_token = url.substr(url.find("#token=") + 7);
                break;
            }
        }
        EXPECT_NE(m_port, 0) << out;
    }
    ~ServedCore()
    {
        ::kill(static_cast<pid_t>(m_child->pid()), SIGTERM);
        (void)m_child->wait_for(std::chrono::seconds(60));
    }

    // The content type tells a JSON command from a raw body, so the default also serves the tests
    // that send JSON where raw bytes are due.
    httplib::Result post(const std::string& command, const std::string& body, httplib::Headers headers = {},
                         const char* type = "application/json")
    {
        httplib::Client client = scribolant::testing::patient_client(m_port, std::chrono::seconds(300));
        headers.emplace("Authorization", "Bearer " + m_token);
        return client.Post("/ipc/" + command, headers, body, type);
    }
    // The answer's body; a failed request fails the test.
    std::string call(const std::string& command, const std::string& json, int status = 200)
    {
        auto r = post(command, json);
        EXPECT_TRUE(r) << command;
        if (!r)
            return {};
        EXPECT_EQ(r->status, status) << command << ": " << r->body;
        return r->body;
    }
    // Leaves the status unchecked and returns the body either way, so callers can compare a
    // refusal as easily as the "null" of success.
    std::string piece(const std::string& id, const std::string& ext, const std::string& bytes)
    {
        auto r = post("ingest_decode_add_chunk", bytes, {{"ingest-id", id}, {"ext", ext}}, "application/octet-stream");
        EXPECT_TRUE(r);
        return r ? r->body : std::string();
    }

    // Lets a test stop the process itself and look at what its exit left on disk.
    platform::Child& child() { return *m_child; }
    // Holds just what the constructor read, that is, the output up to the address line; later
    // output is not added.
    std::string out;

private:
    // Optional because the child exists only after the spawn in the constructor's body.
    std::optional<platform::Child> m_child;
    int m_port = 0;
    std::string m_token;
};

std::uint64_t sample_count_of(const std::string& answer)
{
    // A plain text search, enough for this flat answer: the number ends at the next comma. A
    // missing key gives 0, which the range checks then refuse.
    const std::string key = "\"sampleCount\":";
    const std::size_t at = answer.find(key);
    return at == std::string::npos ? 0 : std::stoull(answer.substr(at + key.size()));
}

TEST(ServedImport, UploadDecodeSlicesAndExportThroughTheBrowserTransport)
{
    const fs::path tmp = make_temp_dir("cache");
    ServedCore core(tmp);
    const std::string not_signed_in = "\"Niet geauthenticeerd — ontgrendel de app eerst\"";
    // Sent before an account exists. Registering signs the session in, and the same command is
    // accepted from then on.
    EXPECT_EQ(core.piece("imp", "flac", "x"), not_signed_in);
    core.call("register_user", R"({"email":"an@voorbeeld.nl","password":"lang genoeg 1"})");

    // A 44.1 kHz stereo FLAC in two pieces: two one-second chunks.
    const std::string flac = read_file(test::media_dir() / "stereo44k.flac");
    // The two pieces spell the extension ".FLAC" and "flac" and must still end up in one source
    // file.
    EXPECT_EQ(core.piece("imp-flac", ".FLAC", flac.substr(0, 30000)), "null");
    EXPECT_EQ(core.piece("imp-flac", "flac", flac.substr(30000)), "null");
    const std::string status = core.call("ingest_decode_finish", R"({"ingestId":"imp-flac","ext":"flac"})");
    EXPECT_EQ(status.rfind(R"({"status":"ok","sampleCount":)", 0), 0u) << status;
    const std::uint64_t samples = sample_count_of(status);
    // Two seconds at 16 kHz are 32,000 samples; resampling from 44.1 kHz may miss that slightly,
    // so 31,872 to 32,002 pass.
    EXPECT_GE(samples, 2 * 16000u - 128);
    EXPECT_LE(samples, 2 * 16000u + 2);
    // The duration is rounded down: 31,990 samples would give 1999 ms. The closing brace keeps a
    // longer number from matching.
    EXPECT_NE(status.find("\"durationMs\":" + std::to_string(samples * 1000 / 16000) + "}"), std::string::npos);
    const auto pcm = test::pcm_samples(
        core.call("read_pcm_slice", R"({"ingestId":"imp-flac","offsetSamples":0,"lenSamples":400000})"));
    // The slice asked for 400,000 samples, far more than there are, and is cut at the end of the
    // audio.
    ASSERT_EQ(pcm.size(), samples);
    // Measures the middle second, away from the edges of the file. A sine of half amplitude has an
    // RMS of 0.5 / √2 = 0.3536, and 1,000 rising crossings in one second mean a 1 kHz tone.
    EXPECT_NEAR(test::rms(pcm, 8000, 24000), 0.3536, 0.02);
    EXPECT_NEAR(static_cast<double>(test::rising_crossings(pcm, 8000, 24000)), 1000.0, 3.0);
    EXPECT_EQ(core.call("ingest_cleanup", R"({"ingestId":"imp-flac"})"), "null");

    // A 16 kHz mono WAV gives exactly its frames.
    EXPECT_EQ(core.piece("imp-wav", "wav", read_file(test::media_dir() / "mono16k.wav")), "null");
    EXPECT_EQ(core.call("ingest_decode_finish", R"({"ingestId":"imp-wav","ext":"wav"})"),
              R"({"status":"ok","sampleCount":32000,"durationMs":2000})");

    // An hour of silence in some 20 KB, decoded for a store with room for
    // 10 s: the decode stops there, and its work folder goes.
    const fs::path ingest_root = tmp / "scribolant" / "tmp" / "ingest";
    EXPECT_EQ(core.piece("imp-silence", "flac", read_file(test::media_dir() / "silence-1h.flac")), "null");
    // 160,000 samples are the 10 s of room at 16 kHz.
    EXPECT_EQ(core.call("ingest_decode_finish", R"({"ingestId":"imp-silence","ext":"flac","maxSamples":160000})", 400),
              "\"Er is niet genoeg opslagruimte om deze opname te importeren.\"");
    EXPECT_FALSE(fs::exists(ingest_root / "imp-silence"));

    // 1,000,000 samples read back as the page reads them.
    const fs::path long_wav = make_temp_dir("long") / "long.wav";
    // 62.5 s at 16,000 samples a second are exactly 1,000,000 samples.
    auto made = run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", long_wav.string(), "synth",
                             "62.5", "sine", "300", "vol", "0.3"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(core.piece("imp-long", "wav", read_file(long_wav)), "null");
    EXPECT_EQ(core.call("ingest_decode_finish", R"({"ingestId":"imp-long","ext":"wav"})"),
              R"({"status":"ok","sampleCount":1000000,"durationMs":62500})");
    // Three slices cover the whole file without a gap; at 2 bytes a sample, 400,000 samples are
    // 800,000 bytes and the last 200,000 are 400,000 bytes.
    for (auto [offset, length, bytes] : {std::tuple{0, 400000, 800000u}, std::tuple{400000, 400000, 800000u},
                                         std::tuple{800000, 200000, 400000u}}) {
        const std::string args = R"({"ingestId":"imp-long","offsetSamples":)" + std::to_string(offset) +
                                 R"(,"lenSamples":)" + std::to_string(length) + "}";
        EXPECT_EQ(core.call("read_pcm_slice", args).size(), bytes) << offset;
    }
    // 400,000 samples is the most one slice may ask for. One more is refused, not cut, although
    // the file holds enough.
    EXPECT_EQ(core.call("read_pcm_slice", R"({"ingestId":"imp-long","offsetSamples":0,"lenSamples":400001})", 400),
              "\"Slice te groot\"");

    // Raw-body rules: a JSON body, a header outside visible ASCII.
    EXPECT_EQ(core.post("ingest_decode_add_chunk", "{}", {{"ingest-id", "j"}, {"ext", "mp3"}})->body,
              "\"Verwacht raw binary body, geen JSON\"");
    EXPECT_EQ(core.piece("j\x7f", "mp3", "x"), "\"Ontbrekende 'ingest-id' header\"");

    // Export: no window, so no save dialog; the next export may start.
    const std::string no_dialog = core.call("export_wav_start", R"({"defaultFilename":"a.wav","expectedBytes":10})", 400);
    EXPECT_EQ(no_dialog, "\"Bestandsdialoog kan niet worden geopend: er is geen venster\"");
    EXPECT_EQ(core.call("export_wav_start", R"({"defaultFilename":"a.wav","expectedBytes":10})", 400), no_dialog);
    // One byte over 16 MiB. No export was ever started, so the size must be refused before the
    // export is looked up.
    auto append = core.post("export_wav_append", std::string(16 * 1024 * 1024 + 1, 'a'),
                            {{"export-id", "+1"}, {"seq", "0"}}, "application/octet-stream");
    ASSERT_TRUE(append);
    EXPECT_EQ(append->body, "\"Audioblok te groot\"");
    // The body is JSON too, but the missing seq header is what gets reported, so headers come
    // first here as well.
    EXPECT_EQ(core.post("export_wav_append", "{}", {{"export-id", "1"}})->body,
              "\"Ontbrekende of ongeldige 'seq' header\"");
    // Cancelling an export that does not exist is not an error.
    EXPECT_EQ(core.call("export_wav_cancel", R"({"exportId":5})"), "null");

    const std::string folder = core.call("get_default_export_path", "{}");
    // The answer is a JSON string; the substr drops its quotes.
    EXPECT_TRUE(fs::is_directory(folder.substr(1, folder.size() - 2))) << folder;

    // Exit removes the ingest root with what is left in it.
    const fs::path ingest = tmp / "scribolant" / "tmp" / "ingest";
    // Shows that decoded audio is still there, so that its absence after the exit proves the
    // clean-up.
    EXPECT_TRUE(fs::exists(ingest / "imp-long" / "decoded.pcm"));
    ::kill(static_cast<pid_t>(core.child().pid()), SIGTERM);
    ASSERT_TRUE(core.child().wait_for(std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(ingest));
}

// While an earlier instance still runs, its temporary files are left alone,
// an import it has under way too.
TEST(ServedImport, TheStaleSweepWaitsForARunningEarlierInstance)
{
    const fs::path tmp = make_temp_dir("cache");
    const fs::path root = tmp / "scribolant" / "tmp";
    const fs::path old_input = root / "sessions" / "s1" / "audio.wav";
    write_file(old_input, "RIFF");
    const fs::path import = root / "ingest" / "imp-1" / "source.wav";
    write_file(import, "RIFF");
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(tmp / "scribolant", fs::perms::owner_all, fs::perm_options::replace);
    // Three hours is well past the one-hour limit that the sweep's log line names; the file was
    // just written and would otherwise be too young.
    fs::last_write_time(old_input, fs::file_time_type::clock::now() - std::chrono::hours(3));
    const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "scribolant";
    write_file(data / "app.pid", std::to_string(::getpid()));  // this test: alive

    {
        // The inner block ends this process before the pid file is rewritten and the second one
        // starts.
        ServedCore core(tmp);
        EXPECT_NE(core.out.find("[WP-1] Stale temp cleanup skipped: an earlier instance is still running"),
                  std::string::npos)
            << core.out;
        EXPECT_EQ(core.out.find("[WP-1] Stale temp cleanup: removed"), std::string::npos);
        EXPECT_TRUE(fs::exists(import)) << "the running instance's import was removed at start-up";
    }
    EXPECT_TRUE(fs::exists(old_input));

    // Above the highest pid Linux hands out, 4,194,304, so the earlier instance counts as gone.
    write_file(data / "app.pid", "999999999");
    ServedCore second(tmp);
    // The one file is the old audio.wav.
    EXPECT_NE(second.out.find("[WP-1] Stale temp cleanup: removed 1 file(s) older than 1 hour"), std::string::npos)
        << second.out;
    // The sweep takes the emptied folders as well, not just the file in them.
    EXPECT_FALSE(fs::exists(root / "sessions"));
}

} // namespace
} // namespace scribolant::audio_ingest
