/*
 * Drives write_pipeline_wav from request headers and a body to either the path of a stored
 * audio.wav or an error text, and compares both the answer and what is left on disk. Together the
 * cases pin an order of work: headers, then the kind of body, then the length the WAV header
 * claims, and the digest once the bytes are in. Bodies come whole as a string view or in pieces
 * through a RawBody callback. The tests share one sessions root, so they keep apart by using their
 * own session ids, or by removing the folder before each case. The last tests cover the sweep of
 * leftover staging files and the header character rule.
 */
#include "audio_ingest/pipeline_wav.h"
#include "audio_ingest/session_folder.h"
#include "common/crypto.h"
#include "common/header_text.h"
#include "common/diag.h"
#include "media.h"
#include "platform/file.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace scribolant::audio_ingest {
namespace {

namespace fs = std::filesystem;

// Gives the hex form the tests send as the sha256 header and also look for in log lines, so its
// letter case matters there.
std::string digest_of(std::string_view bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

std::string upper(std::string text)
{
    // Changing a to f is enough, because the input is hex and its digits have no case.
    for (char& c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

fs::path sessions() { return *sessions_root(); }

std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload makes a folder that cannot be opened look like an empty one instead
    // of throwing. A test that must tell the two apart has to check the folder itself. Names come
    // in no fixed order, so lists of more than one name are sorted before they are compared.
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

// Refusals before anything is written: no session folder appears.
TEST(PipelineWav, HeaderAndBodyRefusalsTouchNothing)
{
    const std::string body = "RIFF-data";
    // The right digest for the body, so a case that uses it unchanged can be refused only for its
    // other defect.
    const std::string good = digest_of(body);
    using Headers = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        Headers headers;
        bool json_body;
        std::string error;
    };
    // Several rows also fix which check wins. The digest with 0x7f added is 65 characters long,
    // yet the answer is the missing-header text, so the character rule runs before the length
    // rule. The "a g" row keeps the length at 64, which leaves the bad digit as the sole reason. A
    // JSON body without a digest gets the header error, so headers are judged before the kind of
    // body.
    const std::vector<Case> cases = {
        {"no session id", {{"sha256", good}}, false, "Ontbrekende 'session-id' header"},
        {"session id not visible ASCII", {{"session-id", "s\x01"}, {"sha256", good}}, false,
         "Ontbrekende 'session-id' header"},
        {"session id with a non-ASCII byte", {{"session-id", "s\xc3\xa9"}, {"sha256", good}}, false,
         "Ontbrekende 'session-id' header"},
        {"nothing left after sanitising", {{"session-id", "../"}, {"sha256", good}}, false,
         "Session ID is leeg na sanitisatie"},
        {"no digest", {{"session-id", "s1"}}, false, "Ontbrekende 'sha256' header"},
        {"digest not visible ASCII", {{"session-id", "s1"}, {"sha256", good + "\x7f"}}, false,
         "Ontbrekende 'sha256' header"},
        {"empty digest", {{"session-id", "s1"}, {"sha256", ""}}, false, "Ongeldige 'sha256' header: verwacht 64 hex-tekens"},
        {"63 digits", {{"session-id", "s1"}, {"sha256", good.substr(1)}}, false,
         "Ongeldige 'sha256' header: verwacht 64 hex-tekens"},
        {"65 digits", {{"session-id", "s1"}, {"sha256", good + "a"}}, false,
         "Ongeldige 'sha256' header: verwacht 64 hex-tekens"},
        {"a g", {{"session-id", "s1"}, {"sha256", "g" + good.substr(1)}}, false,
         "Ongeldige 'sha256' header: verwacht 64 hex-tekens"},
        {"JSON body with bad header", {{"session-id", "s1"}}, true, "Ontbrekende 'sha256' header"},
        {"JSON body", {{"session-id", "s1"}, {"sha256", good}}, true, "Verwacht raw binary body, geen JSON"},
    };
    for (const Case& c : cases) {
        // Left unset for a JSON body; the JSON text itself is passed in every case, so the raw
        // view alone makes the difference.
        std::optional<std::string_view> raw;
        if (!c.json_body)
            raw = body;
        auto result = write_pipeline_wav(c.headers, raw, "[1,2]");
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // No other test in this file uses the id s1, so a folder of that name could come only from
        // one of these refusals.
        EXPECT_FALSE(fs::exists(sessions() / "s1")) << c.name;
    }
}

TEST(PipelineWav, StoresTheBodyUnderTheSafeIdAndAcceptsEitherCase)
{
    struct Case {
        std::string session_id;
        std::string folder;
        std::string body;
        bool upper_case;
    };
    // The folder column shows the sanitising: "../../x" loses its dots and slashes and becomes
    // "x", and 70 letters followed by "/b" are cut to 64. None of the bodies is a complete WAV and
    // one is empty, so content that cannot be read as a WAV must still be stored when its digest
    // fits.
    const std::vector<Case> cases = {
        {"meeting-1", "meeting-1", "RIFF....WAVEfmt ", false},
        {"../../x", "x", "abc", true},
        {std::string(70, 'a') + "/b", std::string(64, 'a'), std::string(100000, '\x01'), false},
        {"leeg", "leeg", "", true},
    };
    for (const Case& c : cases) {
        std::string digest = digest_of(c.body);
        if (c.upper_case)
            digest = upper(digest);
        // Made before the call, as it has to be listening when the line is logged; a new one per
        // case keeps an earlier case's lines out.
        diag::Capture capture;
        auto path = write_pipeline_wav({{"session-id", c.session_id}, {"sha256", digest}}, c.body);
        ASSERT_TRUE(path) << path.error();
        const fs::path expected = sessions() / c.folder / "audio.wav";
        EXPECT_EQ(*path, expected.string());
        EXPECT_EQ(testing::read_file(expected), c.body);
        EXPECT_EQ(entries(expected.parent_path()), std::vector<std::string>{"audio.wav"}) << "no staging file left";
        // The log carries the computed digest in lower case, also when the header came in upper
        // case.
        EXPECT_TRUE(capture.contains("[write_pipeline_wav] SHA-256 match: " + digest_of(c.body) +
                                     ", size: " + std::to_string(c.body.size()) + " bytes, path: " + *path));
    }
}

// A mismatch leaves an earlier verified file exactly as it was; a first
// mismatch leaves no audio.wav at all.
TEST(PipelineWav, MismatchKeepsTheVerifiedFile)
{
    const std::string first = "verified recording";
    ASSERT_TRUE(write_pipeline_wav({{"session-id", "mm-1"}, {"sha256", digest_of(first)}}, first));

    // A well-formed digest of other text, so the call passes the format check and fails at the
    // comparison.
    const std::string wrong = digest_of("something else");
    const std::string resend = "damaged in transit";
    diag::Capture capture;
    auto result = write_pipeline_wav({{"session-id", "mm-1"}, {"sha256", upper(wrong)}}, resend);
    ASSERT_FALSE(result);
    // The expected digest is repeated exactly as sent, here in upper case, while the actual one is
    // the computed lower-case form. The same text goes to the caller and to the log.
    const std::string text = "[write_pipeline_wav] SHA-256 MISMATCH! expected=" + upper(wrong) +
                             ", actual=" + digest_of(resend) + ", size=" + std::to_string(resend.size());
    EXPECT_EQ(result.error(), text);
    EXPECT_TRUE(capture.contains(text));
    EXPECT_EQ(testing::read_file(sessions() / "mm-1" / "audio.wav"), first);
    EXPECT_EQ(entries(sessions() / "mm-1"), std::vector<std::string>{"audio.wav"});

    auto fresh = write_pipeline_wav({{"session-id", "mm-2"}, {"sha256", wrong}}, resend);
    ASSERT_FALSE(fresh);
    // The folder is made before the digest is compared, so a first mismatch leaves it behind,
    // empty. This check is needed because entries() gives an empty list for a missing folder too.
    EXPECT_TRUE(fs::is_directory(sessions() / "mm-2"));
    EXPECT_TRUE(entries(sessions() / "mm-2").empty());
}

// A header that claims more audio than the body holds is refused before
// anything is written, and so is one whose claim cannot be checked from the
// body's first 4 MiB: every reader after the hand-off believes the header.
TEST(PipelineWav, HeaderClaimingMoreAudioThanTheBodyHolds)
{
    // At 16,000 samples of 2 bytes a second is 32,000 bytes, so a claim of 2,304,000,000 bytes is
    // 72,000 s, or 20:00:00, against the 320,000 bytes that are there.
    const std::string refused =
        "Het WAV-bestand is onvolledig of beschadigd: volgens de kop bevat het 20:00:00 audio, maar er is maar "
        "0:00:10 aanwezig. Kies het volledige bestand of neem opnieuw op.";
    // The data chunk's header ends exactly at 4 MiB, or 2 bytes later.
    const std::uint32_t last_padding_seen = (4u << 20) - 44 - 8;
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: accepted
    };
    // Times are cut to whole seconds: 0xFFFFFFFF / 32,000 is 134,217.7 s, shown as 37:16:57. A
    // claim of 320,001 bytes over 320,000 is less than one sample short and passes. For the 4 MiB
    // limit, 4,194,252 bytes of padding put the data chunk's header at 4,194,296 and its end at
    // 4,194,304; the next even padding pushes it over.
    const std::vector<Case> cases = {
        {"20 h claimed over 10 s", test::wav_claiming(2'304'000'000u, 10), refused},
        {"one second short", test::wav_claiming(352'000u, 10),
         "Het WAV-bestand is onvolledig of beschadigd: volgens de kop bevat het 0:00:11 audio, maar er is maar "
         "0:00:10 aanwezig. Kies het volledige bestand of neem opnieuw op."},
        {"half a sample short", test::wav_claiming(320'001u, 10), ""},
        {"claim matches", test::wav_claiming(320'000u, 10), ""},
        {"open-ended size", test::wav_claiming(0xFFFFFFFFu, 1),
         "Het WAV-bestand is onvolledig of beschadigd: volgens de kop bevat het 37:16:57 audio, maar er is maar "
         "0:00:01 aanwezig. Kies het volledige bestand of neem opnieuw op."},
        {"data chunk within the first 4 MiB", test::wav_with_padding_before_data(last_padding_seen, 1), ""},
        {"data chunk after the first 4 MiB", test::wav_with_padding_before_data(last_padding_seen + 2, 1),
         "Het WAV-bestand is onvolledig of beschadigd: de audio begint pas na de eerste 4 MB, zodat niet te "
         "controleren is hoeveel audio het bevat. Kies het volledige bestand of neem opnieuw op."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepted cases leave the folder behind, so it has to go before each case or the
        // existence check would see the previous one.
        fs::remove_all(sessions() / "claim");
        auto result = write_pipeline_wav({{"session-id", "claim"}, {"sha256", digest_of(c.body)}}, c.body);
        EXPECT_EQ(result ? std::string() : result.error(), c.error);
        // This refusal comes before the folder is made, unlike a digest mismatch, which leaves an
        // empty folder. The digest sent is right in every case, so the claim alone decides.
        EXPECT_EQ(fs::exists(sessions() / "claim"), c.error.empty());
    }
}

// A body read as it arrives, in pieces of any size across the writer's own:
// the same file and digest as when held whole. One that stops short leaves
// nothing behind, and an earlier audio.wav stays.
TEST(PipelineWav, BodiesArrivingInPieces)
{
    // Builds the header only; the resize adds the 9,000,000 bytes it claims, so the claim check
    // passes.
    std::string wav = test::wav_claiming(9'000'000u, 0);
    wav.resize(44 + 9'000'000);
    // The pattern repeats every 1,792 bytes, and no piece size below is a multiple of that, so a
    // piece lost, doubled or put in the wrong place changes the digest.
    for (std::size_t i = 44; i < wav.size(); ++i)
        wav[i] = static_cast<char>(i * 131 / 7);
    const std::string digest = digest_of(wav);
    // Stores the recording held whole first. It is the earlier file that the broken transfers
    // below must leave alone.
    ASSERT_TRUE(write_pipeline_wav({{"session-id", "pieces"}, {"sha256", digest}}, std::string_view(wav)));
    struct Case {
        const char* name;
        std::size_t piece;     // the most one read gives
        std::size_t stops_at;  // the sender stops after this many bytes
        std::string logged;    // what the log says; empty: accepted
    };
    // The user reads what happened in Dutch; the transport's words are logged.
    const std::string incomplete = "De WAV is niet volledig ontvangen: de overdracht brak af voordat de hele opname "
                                   "binnen was. Probeer het opnieuw.";
    // The second stop, at 6,000,000 bytes, lies beyond the first 4 MiB, so there the body breaks
    // off after the part the claim check needs has arrived.
    const std::vector<Case> cases = {
        {"odd small pieces", 4093, wav.size(), ""},
        {"pieces larger than the writer's", 5u << 20, wav.size(), ""},
        {"stops inside the first piece", 1 << 16, 1000, "the body ended after 1000 of 9000044 bytes"},
        {"stops later", 1 << 16, 6'000'000, "the body ended after 6000000 of 9000044 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t at = 0;
        // RawBody is told the full length even when the sender stops early, which is how the
        // shortfall can be reported as 1000 of 9000044 bytes.
        RawBody body(wav.size(), [&](char* into, std::size_t size) -> Result<std::size_t, std::string> {
            // Once at reaches stops_at this gives 0, which stands for the end of the body. The
            // size asked for also caps the count, so nothing is copied past the writer's buffer.
            const std::size_t n = std::min({size, c.piece, c.stops_at - at});
            std::copy_n(wav.data() + at, n, into);
            at += n;
            return n;
        });
        diag::Capture log;
        auto result = write_pipeline_wav({{"session-id", "pieces"}, {"sha256", digest}}, &body);
        EXPECT_EQ(result ? std::string() : result.error(), c.logged.empty() ? "" : incomplete);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains("[write_pipeline_wav] Body incomplete: " + c.logged));
        }
        EXPECT_EQ(entries(sessions() / "pieces"), std::vector<std::string>{"audio.wav"});
        // Holds for both outcomes: an accepted body has the same content as the file it replaces,
        // and a broken one must not have touched it.
        EXPECT_EQ(digest_of(testing::read_file(sessions() / "pieces" / "audio.wav")), digest);
    }
}

// A sender that computes the digest as it sends gives it after the body:
// it is checked as the header would be, and a header given with the call
// is the one that counts.
TEST(PipelineWav, ADigestSentAfterTheBodyIsCheckedOnceTheBodyIsIn)
{
    // The header claims 1,000 bytes and 1,000 follow, so only the digest can decide these cases.
    const std::string wav = test::wav_claiming(1000u, 0) + std::string(1000, '\x5a');
    const std::string digest = digest_of(wav);
    const std::string other = digest_of("another body");
    struct Case {
        const char* name;
        std::optional<std::string> header;  // "sha256" with the call
        std::optional<std::string> after;   // sent after the body
        std::string error;                  // empty: accepted
    };
    // A late digest goes through the same rules as a header: either case is accepted, and a
    // missing or malformed one gets the same texts. In the last row the late digest is wrong but
    // the header is right, and the body is accepted.
    const std::vector<Case> cases = {
        {"after the body", std::nullopt, digest, ""},
        {"after the body, upper case", std::nullopt, upper(digest), ""},
        {"after the body, another", std::nullopt, other, "[write_pipeline_wav] SHA-256 MISMATCH! expected=" + other},
        {"never came", std::nullopt, std::nullopt, "Ontbrekende 'sha256' header"},
        {"not visible ASCII", std::nullopt, digest + "\n", "Ontbrekende 'sha256' header"},
        {"not a digest", std::nullopt, "abc", "Ongeldige 'sha256' header: verwacht 64 hex-tekens"},
        {"the header counts", digest, other, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sessions() / "late");
        std::map<std::string, std::string> headers{{"session-id", "late"}};
        if (c.header)
            headers["sha256"] = *c.header;
        std::size_t at = 0;
        // Stays true once set, so a single request for the digest before the last byte was read is
        // enough to fail the case.
        bool asked_early = false;
        RawBody body(wav.size(), [&](char* into, std::size_t size) -> Result<std::size_t, std::string> {
            const std::size_t n = std::min(size, wav.size() - at);
            std::copy_n(wav.data() + at, n, into);
            at += n;
            return n;
        });
        auto result = write_pipeline_wav(headers, &body, {}, [&]() {
            asked_early = asked_early || at < wav.size();
            return c.after;
        });
        EXPECT_FALSE(asked_early);
        const std::string error = result ? std::string() : result.error();
        // Compares the start only, because the mismatch text goes on with the actual digest and
        // the size. An empty expected error would match anything here, which is why the next check
        // is needed.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
        EXPECT_EQ(entries(sessions() / "late"), c.error.empty() ? std::vector<std::string>{"audio.wav"}
                                                                 : std::vector<std::string>{});
    }
}

// A hand-off killed mid-write leaves its staging file. The next hand-off of
// that session and the next start remove those whose writer is gone, never
// one whose writer still runs. No process ever has pid 2^22; pid 1 always
// runs.
TEST(PipelineWav, StagingFilesOfKilledHandOffsAreSwept)
{
    // The number after "tmp-" is the writer's pid. This process counts as a running writer as
    // well, so a staging file under its own pid has to stay.
    const std::string own = std::to_string(platform::current_pid());
    const std::vector<std::string> living = {"audio.wav.tmp-1-3", "audio.wav.tmp-" + own + "-999999"};
    const std::vector<std::string> gone = {"audio.wav.tmp-4194304-7", "audio.wav.tmp-4194305-8"};
    // Lays two files of running writers and two of dead ones, so each sweep is tested for what it
    // removes and for what it keeps.
    auto lay = [&](const fs::path& folder) {
        fs::create_directories(folder);
        for (const auto& names : {living, gone})
            for (const std::string& name : names)
                testing::write_file(folder / name, "half a recording");
    };
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };

    // Before a new hand-off of the session.
    lay(sessions() / "killed");
    const std::string body = "RIFF after a restart";
    ASSERT_TRUE(write_pipeline_wav({{"session-id", "killed"}, {"sha256", digest_of(body)}}, body));
    // After a hand-off the folder holds the running writers' files plus the new audio.wav.
    std::vector<std::string> kept = living;
    kept.push_back("audio.wav");
    EXPECT_EQ(sorted(entries(sessions() / "killed")), sorted(kept));

    // At start-up, in every session folder; a session's other files stay.
    lay(sessions() / "a");
    lay(sessions() / "b");
    testing::write_file(sessions() / "b" / "audio.wav", body);
    cleanup_abandoned_hand_offs(sessions());
    EXPECT_EQ(sorted(entries(sessions() / "a")), sorted(living));
    EXPECT_EQ(sorted(entries(sessions() / "b")), sorted(kept));
    // This folder was swept by its own hand-off already; the sweep at start-up must leave it
    // unchanged.
    EXPECT_EQ(sorted(entries(sessions() / "killed")), sorted(kept));
}

TEST(PipelineWav, HeaderValueRule)
{
    // An empty value passes this rule, which is why an empty digest above is called invalid and
    // not missing. Tab, space and "~" pass too, while a newline, 0x7f and the two bytes of a UTF-8
    // "é" do not.
    EXPECT_TRUE(is_visible_header_value(""));
    EXPECT_TRUE(is_visible_header_value("a\tb ~"));
    EXPECT_FALSE(is_visible_header_value("a\nb"));
    EXPECT_FALSE(is_visible_header_value("\x7f"));
    EXPECT_FALSE(is_visible_header_value("\xc3\xa9"));
}

} // namespace
} // namespace scribolant::audio_ingest
