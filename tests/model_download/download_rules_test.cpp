/*
 * Tests the rules of a model download without any network traffic: which URLs are allowed, what to
 * do with a server's answer, how a partial file's record is read and matched, how failures and
 * events become JSON, which leftovers are deleted, and how downloads share a slot. Most tests feed
 * small tables or literals to a function and compare the result with a shared catalogue entry. The
 * last one uses real threads, and depends on registering, cancelling and joining in that order.
 */
#include "model_download/download_rules.h"
#include "model_download/model_download_state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace scribolant::model_download;
namespace fs = std::filesystem;
namespace json = scribolant::json;
using scribolant::model_manifest::ResolvedModel;

namespace {

// The hash mixes upper and lower case on purpose: records made from this entry must come out in
// lower case, and matching must ignore case.
const ResolvedModel entry{"m", "https://huggingface.co/org/m/resolve/main/m.bin", "m.bin",
                          "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789", 1000};

void touch(const fs::path& path)
{
    // The temporary stream closes at the end of the statement, so the file is on disk when touch
    // returns.
    std::ofstream(path) << "x";
}

} // namespace

TEST(DownloadUrl, OnlyHttpsToTheHubAndItsSubdomains)
{
    // Host names compare without regard to case, and a subdomain needs a dot before the known
    // name. That is why cdn-lfs.huggingface.co passes while evilhuggingface.co, which merely ends
    // in the same letters, does not. A known name in the path or at the front of a longer host
    // does not count either.
    const std::pair<const char*, bool> cases[] = {
        {"https://huggingface.co/a/b", true},
        {"https://HF.co/x", true},
        {"https://cdn-lfs.huggingface.co/x", true},
        {"https://cas-bridge.xethub.hf.co/x?sig=1", true},
        {"http://huggingface.co/a", false},
        {"ftp://huggingface.co/a", false},
        {"https://huggingface.co.evil.example/a", false},
        {"https://evilhuggingface.co/a", false},
        {"https://example.com/huggingface.co", false},
        {"https:///nohost", false},
        {"huggingface.co/a", false},
        {"not a url", false},
    };
    for (const auto& [url, ok] : cases)
        EXPECT_EQ(validate_download_url(url), ok) << url;
}

TEST(DownloadResponse, DecisionTable)
{
    using K = ResponseDecision::Kind;
    // The hash "abc" differs from the entry's, yet rows using these records still resume. The
    // decision therefore rests on the validators and the range, while partial_meta_matches
    // compares the record with the entry separately.
    const PartialMeta with_etag{entry.url, 1000, "abc", "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
    const PartialMeta with_date{entry.url, 1000, "abc", std::nullopt, "Mon, 01 Jan 2024 00:00:00 GMT"};
    const PartialMeta bare{entry.url, 1000, "abc", std::nullopt, std::nullopt};
    struct Case {
        const char* what;
        ResponseHead head;
        std::uint64_t offset;
        std::optional<PartialMeta> stored;
        K kind;
        // Compared just for rows that expect Fail, so other rows can leave the default.
        DownloadErrorCategory category = DownloadErrorCategory::Other;
    };
    // Resuming at 400 of 1000 bytes needs exactly this range: the first byte equals the offset,
    // the last is 999 and the total equals the entry's size. A total of 1001 leads to a restart.
    const std::string range = "bytes 400-999/1000";
    // When an ETag is stored it outranks the date: a changed ETag restarts even though
    // Last-Modified is equal. The date decides in the row that has no ETag on either side. Without
    // a stored validator, or without a record, a 206 cannot be tied to the bytes on disk and the
    // download restarts. A 206 at offset 0 fails, since no range was asked for.
    const Case cases[] = {
        {"200 without length", {200, {}, {}, {}, {}}, 0, {}, K::Fresh},
        {"200 to a range", {200, {}, {}, {}, 1000}, 400, with_etag, K::Fresh},
        {"200 one byte short", {200, {}, {}, {}, 999}, 0, {}, K::Fail, DownloadErrorCategory::Corrupt},
        {"206 matching etag", {206, "\"v1\"", {}, range, {}}, 400, with_etag, K::Resume},
        {"206 range padded", {206, "\"v1\"", {}, "  " + range + " ", {}}, 400, with_etag, K::Resume},
        {"206 other total", {206, "\"v1\"", {}, "bytes 400-999/1001", {}}, 400, with_etag, K::Restart},
        {"206 no range", {206, "\"v1\"", {}, {}, {}}, 400, with_etag, K::Restart},
        {"206 new etag, same date", {206, "\"v2\"", with_etag.last_modified, range, {}}, 400, with_etag, K::Restart},
        {"206 by date", {206, {}, with_date.last_modified, range, {}}, 400, with_date, K::Resume},
        {"206 no validators stored", {206, "\"v1\"", {}, range, {}}, 400, bare, K::Restart},
        {"206 without record", {206, "\"v1\"", {}, range, {}}, 400, {}, K::Restart},
        {"206 unasked", {206, "\"v1\"", {}, range, {}}, 0, with_etag, K::Fail},
        {"416", {416, {}, {}, {}, {}}, 400, with_etag, K::Restart},
        {"404", {404, {}, {}, {}, {}}, 0, {}, K::Fail},
    };
    for (const Case& c : cases) {
        const ResponseDecision d = evaluate_download_response(c.head, c.offset, entry, c.stored);
        EXPECT_EQ(d.kind, c.kind) << c.what;
        if (c.kind == K::Fail) {
            EXPECT_EQ(d.category, c.category) << c.what;
        }
    }
    // A fresh record takes the entry and visible validators only.
    auto fresh = evaluate_download_response({200, "\"e\"\r\nX-Evil: 1", "Tue", {}, 1000}, 0, entry, {});
    // Stops the test here if no record came back, because the next check dereferences it.
    ASSERT_TRUE(fresh.meta);
    // The ETag holding a line break is stored as null, while the harmless date "Tue" is kept.
    EXPECT_EQ(partial_meta_text(*fresh.meta),
              R"({"url":"https://huggingface.co/org/m/resolve/main/m.bin","expected_size":1000,)"
              R"("sha256":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","etag":null,)"
              R"("last_modified":"Tue"})");
}

TEST(PartialMetaRecord, ReadingRules)
{
    // The upper-case hash checks that a round trip through text normalises it, from "AB" to "ab".
    const PartialMeta full{"u", 5, "AB", "\"e\"", "d"};
    EXPECT_EQ(parse_partial_meta(partial_meta_text(full)), (PartialMeta{"u", 5, "ab", "\"e\"", "d"}));
    // Unknown keys are ignored, and absent validators read as nullopt.
    EXPECT_EQ(parse_partial_meta(R"({"url":"u","expected_size":5,"sha256":"ab","extra":1})"),
              (PartialMeta{"u", 5, "ab", std::nullopt, std::nullopt}));
    // One reason for refusal per text: a missing hash, a repeated key, a negative size, a line
    // break in either validator, text after the object, and empty input. In these raw strings \r\n
    // are JSON escapes, which become real control characters after parsing.
    const char* refused[] = {
        R"({"url":"u","expected_size":5})",
        R"({"url":"u","expected_size":5,"sha256":"ab","url":"v"})",
        R"({"url":"u","expected_size":-5,"sha256":"ab"})",
        R"({"url":"u","expected_size":5,"sha256":"ab","etag":"\"e\"\r\nX-Injected: 1"})",
        R"({"url":"u","expected_size":5,"sha256":"ab","last_modified":"d\n"})",
        R"({"url":"u","expected_size":5,"sha256":"ab"} x)",
        "",
    };
    for (const char* text : refused)
        EXPECT_FALSE(parse_partial_meta(text)) << text;
    EXPECT_TRUE(partial_meta_matches({entry.url, 1000, "abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789", {}, {}},
                                     entry));
    // The URL must match exactly, so an added query is enough to disown the partial file.
    EXPECT_FALSE(partial_meta_matches({entry.url + "?x", 1000, entry.sha256, {}, {}}, entry));
    EXPECT_FALSE(partial_meta_matches({entry.url, 999, entry.sha256, {}, {}}, entry));
}

TEST(DownloadRecords, FailureAndEventValues)
{
    EXPECT_EQ(json::write(failure_value(DownloadFailure::of(DownloadErrorCategory::Other)), json::Style::Compact),
              R"({"availableBytes":null,"category":"other","neededBytes":null})");
    // The initialiser gives needed before available, 7 then 6, while the JSON lists available
    // first.
    EXPECT_EQ(json::write(failure_value({DownloadErrorCategory::DiskFull, 7, 6}), json::Style::Compact),
              R"({"availableBytes":6,"category":"disk_full","neededBytes":7})");
    EXPECT_EQ(json::write(event_value({"m", 1, 3, DownloadPhase::Downloading, std::nullopt}), json::Style::Compact),
              R"({"modelId":"m","bytesDownloaded":1,"totalBytes":3,"percentage":33.33333333333333,)"
              R"("status":"downloading","errorCategory":null})");
    // A total of zero gives 0.0 percent rather than a division by zero.
    EXPECT_EQ(json::write(event_value({"m", 0, 0, DownloadPhase::Cancelled, DownloadErrorCategory::Cancelled}),
                          json::Style::Compact),
              R"({"modelId":"m","bytesDownloaded":0,"totalBytes":0,"percentage":0.0,"status":"cancelled",)"
              R"("errorCategory":"cancelled"})");
    EXPECT_EQ(classify_io_error(std::make_error_code(std::errc::no_space_on_device), 9, std::nullopt),
              (DownloadFailure{DownloadErrorCategory::DiskFull, 9, std::nullopt}));
    // An exhausted quota counts as a full disk. std::errc has no name for EDQUOT, so the code is
    // built by hand.
    EXPECT_EQ(classify_io_error(std::error_code(EDQUOT, std::generic_category()), 9, 1),
              (DownloadFailure{DownloadErrorCategory::DiskFull, 9, 1}));
    // For other errors the byte figures are discarded, even though 9 and 1 were passed in.
    EXPECT_EQ(classify_io_error(std::make_error_code(std::errc::permission_denied), 9, 1),
              DownloadFailure::of(DownloadErrorCategory::Other));
}

TEST(PartialCleanup, OnlyLeftoversOfModelsOutsideTheCatalogue)
{
    const fs::path dir = scribolant::testing::make_temp_dir("models");
    for (const char* name : {"old.bin.download", "old.bin.download.meta.json", ".download", "m.bin.download",
                             "m.bin.download.meta.json", "m.bin", "notes.txt"})
        touch(dir / name);
    fs::create_directory(dir / "sub");
    touch(dir / "sub" / "x.download");
    // The three removed are both old.bin leftovers and the bare ".download". Files belonging to
    // m.bin stay because it is in the catalogue, and sub/x.download stays because subfolders are
    // not searched.
    EXPECT_EQ(cleanup_partials(dir, {"m.bin"}), 3u);
    for (const char* kept : {"m.bin.download", "m.bin.download.meta.json", "m.bin", "notes.txt", "sub/x.download"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    EXPECT_FALSE(fs::exists(dir / "old.bin.download"));
    EXPECT_EQ(cleanup_partials(dir / "absent", {"m.bin"}), 0u);
}

TEST(DownloadState, CancelEndsRunningAndWaitingDownloadsAndIdsKeepRising)
{
    ModelDownloadState state;
    cancel_all_downloads(state);  // nothing registered: nothing happens
    std::uint64_t last = 0;
    {
        DownloadRegistration holder(state);
        // Held until the block ends, so neither waiter can get the slot and cancellation is their
        // way out. Being declared after holder, it is destroyed before it.
        auto slot = TransferSlot::acquire(state, holder.id(), holder.token());
        ASSERT_TRUE(slot);
        std::atomic<int> gave_up{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i)
            waiters.emplace_back([&] {
                DownloadRegistration mine(state);
                if (!TransferSlot::acquire(state, mine.id(), mine.token()))
                    ++gave_up;
            });
        // Both waiters are registered before the cancellation.
        for (;;) {
            // The lock is taken afresh on each pass, which lets the waiters register, and is
            // dropped before cancel_all_downloads runs. Three entries means the holder plus two
            // waiters. A waiter may be registered but not yet waiting, in which case acquire must
            // notice the stop already requested.
            std::lock_guard lock(state.mutex);
            if (state.active.size() == 3)
                break;
        }
        cancel_all_downloads(state);
        for (auto& t : waiters)
            t.join();
        EXPECT_EQ(gave_up.load(), 2);
        EXPECT_TRUE(holder.token().stop_requested());
        last = holder.id();
    }
    // No lock is needed here, since the waiters have been joined and the holder's registration is
    // gone.
    EXPECT_TRUE(state.active.empty());
    DownloadRegistration next(state);
    // An emptied list must not reset the counter, or a new download could reuse an old id.
    EXPECT_GT(next.id(), last);
    // The slot is free again, and taken in arrival order.
    auto first = TransferSlot::acquire(state, next.id(), next.token());
    EXPECT_TRUE(first);
}
