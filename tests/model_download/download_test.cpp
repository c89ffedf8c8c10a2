/*
 * Runs download_model_file against a local HTTPS server whose answers are scripted per test.
 * Attempt supplies a temporary folder, a catalogue entry for the server's URL, an environment and
 * a list of received events. Tests may plant a partial file, change limits or request a stop
 * before running the transfer. They then compare the outcome, the files left on disk, the events
 * and the requests the server saw. Scripts run on server threads, so what they capture has to
 * outlive the server.
 */
#include "model_download/https_server.h"
#include "model_download/model_download.h"

#include "common/crypto.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace scribolant::model_download;
using scribolant::testing::HttpsAnswer;
using scribolant::testing::HttpsRequest;
using scribolant::testing::HttpsServer;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t size = 100'000;

// Builds the body once and hands out the same bytes afterwards; initialising a local static is
// thread-safe, which matters because server threads call this too. The fixed seed makes the hash
// repeatable, and varied bytes reveal a resume that appends at the wrong offset.
const std::string& content()
{
    static const std::string bytes = [] {
        std::string out(size, '\0');
        std::uint32_t x = 12345;
        for (char& c : out) {
            x = x * 1103515245u + 12345u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods.
            c = static_cast<char>(x >> 24);
        }
        return out;
    }();
    return bytes;
}

// A missing file reads as an empty string, so a comparison with content() fails instead of
// throwing.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces existing contents, which lets a test overwrite the record that keep_partial wrote.
void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The head has no closing blank line because the server appends it when sending.
HttpsAnswer ok_full(const std::string& etag = "\"v1\"")
{
    return {"HTTP/1.1 200 OK\r\nETag: " + etag + "\r\nContent-Length: " + std::to_string(size), content()};
}

// For offset 40000 this states "bytes 40000-99999/100000" with a length of 60000, and sends just
// those bytes.
HttpsAnswer partial_from(std::size_t offset, const std::string& etag = "\"v1\"")
{
    return {"HTTP/1.1 206 Partial Content\r\nETag: " + etag + "\r\nContent-Range: bytes " + std::to_string(offset) +
                "-" + std::to_string(size - 1) + "/" + std::to_string(size) +
                "\r\nContent-Length: " + std::to_string(size - offset),
            content().substr(offset)};
}

struct Attempt {
    fs::path dir = scribolant::testing::make_temp_dir("models");
    scribolant::model_manifest::ResolvedModel entry;
    std::vector<DownloadProgressEvent> events;
    // Empty means the free space is unknown, which does not stop a download: tests that leave it
    // unset still succeed.
    std::optional<std::uint64_t> free;
    std::stop_source cancel;
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);

    Attempt(const HttpsServer& server, const std::string& path = "/m.bin")
        : entry{"test-model", server.url(path), "m.bin",
                scribolant::crypto::to_hex(scribolant::crypto::sha256(content())), size}
    {
    }

    // Stall time-out and cancel token are copied now, so change the time-out before calling this.
    // The free-space callback reads through this pointer, so the Attempt must outlive the
    // environment.
    DownloadEnv env(const HttpsServer& server) const
    {
        DownloadEnv e;
        e.free_space = [this](const fs::path&) { return free; };
        e.rename = [](const fs::path& from, const fs::path& to) {
            std::error_code error;
            fs::rename(from, to, error);
            return error;
        };
        // Stands in for the public-host rule, which would refuse a loopback address. Other hosts
        // are still refused, as the redirect test relies on.
        e.validate_url = [](std::string_view url) { return url.starts_with("https://127.0.0.1:"); };
        e.cancel = cancel.get_token();
        // Generous: the connect time-out covers the TLS handshake, which a busy
        // machine may slow down. Only the silent-server cases wait them out.
        e.connect_timeout = std::chrono::seconds(60);
        e.stall_timeout = stall_timeout;
        e.ca_file = server.ca_file();
        return e;
    }

    scribolant::Result<std::optional<scribolant::model_integrity::CacheEntry>, DownloadFailure> go(const HttpsServer& server)
    {
        return download_model_file(entry, dir, env(server), [this](const DownloadProgressEvent& e) { events.push_back(e); });
    }

    // Leaves the state of an interrupted download: the first offset bytes plus a record that
    // agrees with the entry, so the next run tries to resume. An offset equal to size gives a
    // finished but unverified file.
    void keep_partial(std::size_t offset, const std::optional<std::string>& etag = "\"v1\"")
    {
        write_file(dir / "m.bin.download", content().substr(0, offset));
        write_file(dir / "m.bin.download.meta.json",
                   partial_meta_text({entry.url, size, entry.sha256, etag, std::nullopt}));
    }

    fs::path final_path() const { return dir / "m.bin"; }
    bool partial_exists() const { return fs::exists(dir / "m.bin.download"); }
    bool record_exists() const { return fs::exists(dir / "m.bin.download.meta.json"); }

    std::size_t downloading_events() const
    {
        // Adding the comparison counts matches, as true converts to 1.
        std::size_t n = 0;
        for (const auto& e : events)
            n += e.status == DownloadPhase::Downloading;
        return n;
    }
    // The first value tells where the transfer began: 0 for a fresh start, the offset for a
    // resume, and nullopt if no body was taken in.
    std::optional<std::uint64_t> first_downloading() const
    {
        for (const auto& e : events)
            if (e.status == DownloadPhase::Downloading)
                return e.bytes_downloaded;
        return std::nullopt;
    }
};

// Checks what success leaves behind: the full file in place, no partial or record, and
// verification as the last event. The limit of 101 is one event at the start plus one for each of
// 100 percent steps.
void expect_complete(const Attempt& run)
{
    EXPECT_EQ(read_file(run.final_path()), content());
    EXPECT_FALSE(run.partial_exists());
    EXPECT_FALSE(run.record_exists());
    // Guards the back() call below, which is undefined on an empty vector. ASSERT returns from
    // this helper alone, so the calling test goes on.
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().status, DownloadPhase::Verifying);
    EXPECT_LE(run.downloading_events(), 101u);
}

} // namespace

TEST(ModelDownload, FreshTransferVerifiesAndHandsBackACacheEntry)
{
    HttpsServer server([](const HttpsRequest&, std::size_t) { return ok_full(); });
    Attempt run(server);
    auto outcome = run.go(server);
    ASSERT_TRUE(outcome) << json_text(outcome.error().category);
    // There are two levels here: the outcome says the download succeeded, and the optional inside
    // says whether a cache entry came with it.
    EXPECT_TRUE(outcome->has_value());
    expect_complete(run);
    EXPECT_EQ(run.events.front().status, DownloadPhase::Starting);
    EXPECT_EQ(run.first_downloading(), 0u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].headers.contains("range"));
    EXPECT_FALSE(requests[0].headers.contains("if-range"));
}

TEST(ModelDownload, ResumeAndTheServersAnswersToIt)
{
    // Being constexpr, this can be used in the lambdas below without a capture.
    constexpr std::size_t at = 40'000;
    struct Case {
        const char* what;
        HttpsServer::Script script;
        bool complete;
        std::optional<DownloadErrorCategory> failure;
        std::size_t requests;
        std::optional<std::uint64_t> first_downloading;
    };
    // The script's index tells a first request from a repeat. In the changed ETag case, request 0
    // gets a 206 for "v2" although the record says "v1", so the kept bytes are given up and
    // request 1 fetches the whole file. Answering 416 twice shows that there is one restart and no
    // endless loop.
    const Case cases[] = {
        {"206 with the same validator", [](const HttpsRequest&, std::size_t) { return partial_from(at); }, true,
         std::nullopt, 1, at},
        {"200 to a range starts over", [](const HttpsRequest&, std::size_t) { return ok_full(); }, true, std::nullopt,
         1, 0},
        {"new ETag restarts once",
         [](const HttpsRequest&, std::size_t i) { return i == 0 ? partial_from(at, "\"v2\"") : ok_full("\"v2\""); },
         true, std::nullopt, 2, 0},
        {"416 twice", [](const HttpsRequest&, std::size_t) { return HttpsAnswer{"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0", ""}; },
         false, DownloadErrorCategory::Other, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpsServer server(c.script);
        Attempt run(server);
        run.keep_partial(at);
        auto outcome = run.go(server);
        if (c.complete) {
            ASSERT_TRUE(outcome) << json_text(outcome.error().category);
            expect_complete(run);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().category, *c.failure);
            EXPECT_FALSE(fs::exists(run.final_path()));
        }
        // With a changed ETag this is 0, not 40000: no progress may be reported for bytes that are
        // about to be thrown away.
        EXPECT_EQ(run.first_downloading(), c.first_downloading);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests[0].headers.at("range"), "bytes=40000-");
        EXPECT_EQ(requests[0].headers.at("if-range"), "\"v1\"");
        // The retry must not ask for a range again, or it would meet the same answer.
        if (c.requests > 1) {
            EXPECT_FALSE(requests[1].headers.contains("range"));
        }
    }
}

TEST(ModelDownload, ForeignOrInjectingRecordsAreDroppedAndTheTransferStartsAtZero)
{
    HttpsServer server([](const HttpsRequest&, std::size_t) { return ok_full(); });
    // The records cover a different URL, broken JSON, and an ETag whose escapes decode to a line
    // break that would add a header line if it were sent in If-Range.
    for (const std::string& record : {std::string(R"({"url":"https://other/","expected_size":100000,"sha256":"ab"})"),
                                     std::string("{torn"),
                                     std::string(R"({"url":"x","expected_size":1,"sha256":"ab","etag":"a\r\nX: 1"})")}) {
        Attempt run(server);
        run.keep_partial(40'000);
        write_file(run.dir / "m.bin.download.meta.json", record);
        ASSERT_TRUE(run.go(server));
        expect_complete(run);
    }
    // The server outlives the loop, so this covers the requests of all three runs.
    for (const auto& request : server.requests())
        EXPECT_FALSE(request.headers.contains("range"));
}

TEST(ModelDownload, FailuresKeepOrDropThePartialFileAsTheyShould)
{
    struct Case {
        const char* what;
        HttpsAnswer answer;
        DownloadErrorCategory category;
        bool partial_kept;
    };
    const std::string short_body = content().substr(0, size - 1);
    // Bytes are kept where a later run could continue from them: a connection that ends or goes
    // silent early counts as stalled. They are dropped where the content cannot be right, as with
    // 100001 bytes received or a stated length of 99999. A 404 leaves nothing to keep.
    const Case cases[] = {
        {"one byte short", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close", short_body},
         DownloadErrorCategory::Stalled, true},
        {"one byte too many", {"HTTP/1.1 200 OK\r\nConnection: close", content() + "x"}, DownloadErrorCategory::Corrupt,
         false},
        {"wrong length stated", {"HTTP/1.1 200 OK\r\nContent-Length: 99999", short_body}, DownloadErrorCategory::Corrupt,
         false},
        {"silent after the head", {"HTTP/1.1 200 OK\r\nContent-Length: 100000", content().substr(0, 10), 1, true},
         DownloadErrorCategory::Stalled, true},
        {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0", ""}, DownloadErrorCategory::Other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpsServer server([&](const HttpsRequest&, std::size_t) { return c.answer; });
        Attempt run(server);
        // The silent case has to wait out the time-out, so it gets a short one. The others keep 60
        // seconds to tolerate a slow machine.
        if (c.answer.hang_after)
            run.stall_timeout = std::chrono::seconds(3);
        auto outcome = run.go(server);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), DownloadFailure::of(c.category));
        EXPECT_EQ(run.partial_exists(), c.partial_kept);
        // Partial file and record must stay or go together, since a resume needs both.
        EXPECT_EQ(run.record_exists(), c.partial_kept);
        EXPECT_FALSE(fs::exists(run.final_path()));
    }
}

TEST(ModelDownload, RedirectsAreFollowedByHandAndChecked)
{
    // /r<k> redirects to /r<k-1>; /r0 to the file.
    HttpsServer server([](const HttpsRequest& request, std::size_t) -> HttpsAnswer {
        if (request.target == "/m.bin")
            return ok_full();
        if (request.target == "/away")
            return {"HTTP/1.1 302 Found\r\nLocation: https://example.com/m.bin\r\nContent-Length: 0", ""};
        // Skips "/r" to read the number, so "/r9" gives 9 and leads to "/r8".
        const int k = std::stoi(request.target.substr(2));
        const std::string next = k == 0 ? "/m.bin" : "/r" + std::to_string(k - 1);
        return {"HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0", ""};
    });
    {
        Attempt ten(server, "/r9");  // ten redirects
        ASSERT_TRUE(ten.go(server));
        expect_complete(ten);
    }
    // Starting at /r10 takes eleven redirects, one over the limit. /away takes one, but to a host
    // that validate_url refuses, so each hop's target is checked and not just the first URL.
    for (const char* path : {"/r10", "/away"}) {
        Attempt refused(server, path);
        auto outcome = refused.go(server);
        ASSERT_FALSE(outcome) << path;
        EXPECT_EQ(outcome.error(), DownloadFailure::of(DownloadErrorCategory::Other)) << path;
    }
}

TEST(ModelDownload, ConnectionFailuresAndUntrustedCertificates)
{
    HttpsServer server([](const HttpsRequest&, std::size_t) { return ok_full(); });
    HttpsServer stranger([](const HttpsRequest&, std::size_t) { return ok_full(); });
    {
        Attempt run(server);
        // The address keeps the prefix that validate_url accepts, so the failure comes from
        // connecting and not from the URL check.
        run.entry.url = "https://127.0.0.1:" + std::to_string(scribolant::testing::refused_port()) + "/m.bin";
        auto outcome = run.go(server);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().category, DownloadErrorCategory::NoInternet);
    }
    {
        Attempt run(stranger);
        auto env = run.env(server);  // trusts the other server's certificate only
        auto outcome = download_model_file(run.entry, run.dir, env, [](const DownloadProgressEvent&) {});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().category, DownloadErrorCategory::Other);
        // The handshake fails before any HTTP is exchanged, so the server records no request.
        EXPECT_TRUE(stranger.requests().empty());
    }
}

TEST(ModelDownload, FreeSpaceMustCoverTheRestPlusTheMargin)
{
    HttpsServer server([](const HttpsRequest& request, std::size_t) {
        return request.headers.contains("range") ? partial_from(40'000) : ok_full();
    });
    for (const std::size_t offset : {std::size_t{0}, std::size_t{40'000}}) {
        SCOPED_TRACE(offset);
        const std::size_t requests_before = server.requests().size();
        // The margin is 100,000,000 bytes on top of what is still to come: 100,100,000 from the
        // start, 100,060,000 when resuming at 40,000. One byte less must fail, and exactly this
        // much must do.
        const std::uint64_t needed = size - offset + 100'000'000;
        Attempt short_of(server);
        if (offset != 0)
            short_of.keep_partial(offset);
        short_of.free = needed - 1;
        auto outcome = short_of.go(server);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), (DownloadFailure{DownloadErrorCategory::DiskFull, needed, needed - 1}));
        // The space check comes before any contact with the server and before the first event, and
        // it leaves an existing partial file alone.
        EXPECT_EQ(server.requests().size(), requests_before);
        EXPECT_TRUE(short_of.events.empty());
        EXPECT_EQ(short_of.partial_exists(), offset != 0);

        Attempt exact(server);
        if (offset != 0)
            exact.keep_partial(offset);
        exact.free = needed;
        ASSERT_TRUE(exact.go(server));
        expect_complete(exact);
        EXPECT_EQ(exact.first_downloading(), offset);
    }
}

TEST(ModelDownload, ProgressIsSentOncePerWholePercentWhateverTheChunkSize)
{
    // Records of 100 bytes are a tenth of a percent each.
    HttpsServer server([](const HttpsRequest&, std::size_t) {
        HttpsAnswer answer = ok_full();
        answer.piece = 100;
        return answer;
    });
    Attempt run(server);
    ASSERT_TRUE(run.go(server));
    expect_complete(run);
    std::vector<std::uint64_t> done;
    for (const auto& e : run.events)
        if (e.status == DownloadPhase::Downloading)
            done.push_back(e.bytes_downloaded);
    ASSERT_EQ(done.size(), 101u);  // the start at 0, then each whole percent once
    // With a size of 100000 the expected values are 0, 1000, 2000 and so on up to 100000.
    for (std::size_t i = 0; i < done.size(); ++i)
        EXPECT_EQ(done[i], i * size / 100);
}

TEST(ModelDownload, CancellationEndsASilentTransfer)
{
    HttpsServer server(
        [](const HttpsRequest&, std::size_t) { return HttpsAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100000", "", true}; });
    Attempt run(server);
    // Cancel once the head has been taken in (the partial file exists): a
    // cancellation before that rightly leaves no partial behind.
    std::thread canceller([&] {
        // The deadline keeps this thread from looping forever if the download fails before it
        // creates the partial file.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!run.partial_exists() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        run.cancel.request_stop();
    });
    auto env = run.env(server);
    env.stall_timeout = std::chrono::minutes(10);  // only the cancellation can end it
    auto outcome = download_model_file(run.entry, run.dir, env, [](const DownloadProgressEvent&) {});
    // Joined before the assertions, because an early return with a joinable thread would end the
    // process.
    canceller.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().category, DownloadErrorCategory::Cancelled);
    EXPECT_TRUE(run.partial_exists());
}

TEST(ModelDownload, CompletePartialGoesStraightToVerification)
{
    HttpsServer server([](const HttpsRequest&, std::size_t) { return ok_full(); });
    Attempt run(server);
    run.keep_partial(size);
    ASSERT_TRUE(run.go(server));
    expect_complete(run);
    EXPECT_TRUE(server.requests().empty());
    // The one event is the verification that expect_complete looked for; with nothing to transfer,
    // no start is announced.
    ASSERT_EQ(run.events.size(), 1u);
}
