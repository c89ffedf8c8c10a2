/*
 * Checks how overlapping blocks of transcript segments are joined into one list, and how the block
 * boundaries are read from a command's arguments. The stitch tests compare both the resulting list
 * and the diagnostic messages, which a diag::Capture collects while it is in scope. The argument
 * tests feed JSON text through the parser into bl6_boundaries_arg and compare the boundaries or
 * the exact error text. The fixture test joins the two halves: its boundaries come through the
 * same argument reader.
 */
#include "transcription/bl6_stitch/bl6_stitch.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace scribolant::transcription {
namespace {

// Shows up in the error for a bytes payload; the other expected errors do not name the command.
constexpr const char* kCommand = "start_background_pipeline";

TranscriptSegment seg(std::string id, double start, double end, std::string text)
{
    TranscriptSegment s;
    s.id = std::move(id);
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    return s;
}

// Writes one compact JSON object per line, the form of the golden file, so a difference shows as a
// changed line. The last line ends in a newline too.
std::string as_lines(const std::vector<TranscriptSegment>& segments)
{
    std::string out;
    for (const auto& s : segments)
        out += write_compact(s) + "\n";
    return out;
}

TEST(StitchBl6Chunks, BlockFixtureGivesGoldenTranscript)
{
    const auto dir = testing::source_dir() / "tests/fixtures/transcription/bl6";
    auto document = json::parse(testing::read_file(dir / "blocks.json"));
    ASSERT_TRUE(document) << document.error().text();
    auto boundaries = bl6_boundaries_arg(kCommand, &*document);
    // Two checks are needed: the first is for a reading error, the second for an argument that is
    // absent or null, which counts as success without a value.
    ASSERT_TRUE(boundaries) << boundaries.error();
    ASSERT_TRUE(boundaries->has_value());
    auto segments = read_transcript_segments(*document->find_last("segments"));
    ASSERT_TRUE(segments) << segments.error().text();

    // Has to exist before the stitch, or the messages compared below would be missed.
    diag::Capture capture;
    auto stitched = stitch_bl6_chunks(std::move(*segments), **boundaries);

    EXPECT_EQ(as_lines(stitched), testing::read_file(dir / "blocks.golden"));
    // The whole list is compared, so an extra message or another order fails as well. The counts
    // belong together: 19 segments less 4 duplicates leave 15, the number the sorting message
    // already gives.
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "[BL6-stitch] Non-monotone timeline after stitch: 2 violation(s) across 15 segments \u2014 "
                  "stable-sorting.",
                  "[BL6-stitch] Stitched 3 BL6 chunks: 19 \u2192 15 segments (4 overlap duplicates removed).",
              }));
    // Equal starts are allowed; only a step back in time fails.
    for (std::size_t i = 1; i < stitched.size(); ++i)
        EXPECT_LE(stitched[i - 1].start, stitched[i].start);
}

TEST(StitchBl6Chunks, InconsistentBoundariesReturnTheListUnchanged)
{
    // The 50 segments start at 100 s and go down to 51 s. The length matters too: the index 51 in
    // the table below lies just above it.
    std::vector<TranscriptSegment> input;
    for (int i = 0; i < 50; ++i)
        input.push_back(seg("seg-" + std::to_string(i), 100.0 - i, 101.0 - i, "x"));  // descending: a sort would show

    struct Case {
        const char* name;
        Bl6Boundaries boundaries;
        // The count the message gives is that of the start indices, even when the list of content
        // starts is shorter: the second case has two indices and one content start, and expects 2.
        std::size_t chunks;
    } const cases[] = {
        {"no blocks", {{}, {}, 10000}, 0},
        {"content starts of another length", {{0, 25}, {0}, 10000}, 2},
        {"first index not 0", {{3, 25}, {0, 300000}, 10000}, 2},
        {"index above the list", {{0, 51}, {0, 300000}, 10000}, 2},
        {"indices going back", {{0, 40, 30}, {0, 300000, 600000}, 10000}, 3},
    };
    for (const auto& c : cases) {
        diag::Capture capture;
        auto out = stitch_bl6_chunks(input, c.boundaries);
        // Nothing may be shifted, dropped or sorted once the boundaries are refused.
        EXPECT_EQ(out, input) << c.name;
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                       "[BL6-stitch] Inconsistent boundary metadata (" + std::to_string(c.chunks) +
                                       " chunk indices, 50 segments) \u2014 skipping stitch."}))
            << c.name;
    }
}

TEST(StitchBl6Chunks, OneBlockIsLeftAsItIs)
{
    std::vector<TranscriptSegment> input{seg("seg-0", 0.0, 2.0, "a"), seg("seg-1", 2.0, 4.0, "b")};
    diag::Capture capture;
    // A single block has no earlier one to overlap with, so no segment changes, yet the summary
    // message is still written.
    auto out = stitch_bl6_chunks(input, Bl6Boundaries{{0}, {0}, 10000});
    EXPECT_EQ(out, input);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "[BL6-stitch] Stitched 1 BL6 chunks: 2 \u2192 2 segments (0 overlap duplicates removed)."}));
}

TEST(StitchBl6Chunks, EmptyLaterBlocksAndIndicesAtTheEnd)
{
    std::vector<TranscriptSegment> input{seg("seg-0", 0.0, 2.0, "a b")};
    diag::Capture capture;
    // Index 1 equals the length of the list, so blocks 1 and 2 are both empty. An index at the end
    // and a repeated index are valid; only one above the length or one going back is refused.
    auto out = stitch_bl6_chunks(input, Bl6Boundaries{{0, 1, 1}, {0, 300000, 600000}, 10000});
    EXPECT_EQ(out, input);
}

// Block 1 with content at 300 s and 10 s overlap: shifted times decide.
TEST(StitchBl6Chunks, OverlapDecisionsTable)
{
    // The reference has seven words. "de begroting voor volgend jaar, zeker" shares five of its
    // own six with it and is dropped; "de begroting is rond en klaar" shares only two of six and
    // stays. The shift takes off 10 s, so 308 to 313 becomes 298 to 303, across the content start
    // at 300. The segment at 310 lands exactly on 300 and stays although its text is the same. A
    // reference ending at 290, which is 300 less the overlap, no longer counts.
    const std::string reference = "We bespreken de begroting voor volgend jaar";
    struct Case {
        const char* name;
        TranscriptSegment block0;
        TranscriptSegment block1;  // times before the shift
        bool kept;
    } const cases[] = {
        {"ends before the content start", seg("a", 280, 295, reference), seg("b", 305.0, 309.5, "iets anders"), false},
        {"straddles and shares half the words", seg("a", 280, 295, reference),
         seg("b", 308.0, 313.0, "de begroting voor volgend jaar, zeker"), false},
        {"straddles with too few shared words", seg("a", 280, 295, reference),
         seg("b", 308.0, 313.0, "de begroting is rond en klaar"), true},
        {"starts exactly at the content start", seg("a", 280, 295, reference), seg("b", 310.0, 312.0, reference), true},
        {"straddles without words", seg("a", 280, 295, "..."), seg("b", 308.0, 313.0, "?!"), true},
        {"reference ending at content minus overlap is none", seg("a", 280, 290, reference),
         seg("b", 308.0, 313.0, reference), true},
        {"reference of white space only is none", seg("a", 280, 295, " \t "), seg("b", 308.0, 313.0, "..."), true},
    };
    for (const auto& c : cases) {
        diag::Capture quiet;
        // The indices 0 and 1 put one segment into each block.
        auto out = stitch_bl6_chunks({c.block0, c.block1}, Bl6Boundaries{{0, 1}, {0, 300000}, 10000});
        // Must stop the test on a wrong size, because out[1] is read below.
        ASSERT_EQ(out.size(), c.kept ? 2u : 1u) << c.name;
        EXPECT_TRUE(quiet.contains(c.kept ? "(0 overlap duplicates removed)" : "(1 overlap duplicates removed)"))
            << c.name;
        if (c.kept) {
            // A kept segment moves as a whole: 310 to 312 becomes 300 to 302, with its length
            // unchanged.
            EXPECT_EQ(out[1].start, c.block1.start - 10.0) << c.name;
            EXPECT_EQ(out[1].end, c.block1.end - 10.0) << c.name;
        }
    }
}

TEST(Bl6WordSet, DistinctNormalisedWords)
{
    // "De" and "de" fall together, and the comma and full stop are not part of a word.
    EXPECT_EQ(bl6_word_set("De penningmeester, de CIJFERS."), (WordSet{"de", "penningmeester", "cijfers"}));
    // Text of punctuation alone has no words, which is why the "?!" segment above has nothing to
    // share and is kept.
    EXPECT_TRUE(bl6_word_set(" ... ").empty());
}

// ---- the command argument ------------------------------------------------------

Result<std::optional<Bl6Boundaries>, std::string> arg_from(std::string_view arguments)
{
    auto node = json::parse(arguments);
    // EXPECT, because the fatal ASSERT form works only in functions returning void.
    EXPECT_TRUE(node) << arguments;
    return bl6_boundaries_arg(kCommand, &*node);
}

TEST(Bl6BoundariesArg, AcceptedTable)
{
    // Both object forms and the plain array must give this same value: the order of the fields is
    // free, an unknown field such as "x" is ignored, and the array is read by position.
    const Bl6Boundaries expected{{0, 12}, {0, 300000}, 10000};
    struct Case {
        const char* arguments;
        std::optional<Bl6Boundaries> boundaries;
    } const cases[] = {
        {R"({})", std::nullopt},
        {R"({"bl6ChunkBoundaries":null})", std::nullopt},
        {R"({"bl6ChunkBoundaries":{"chunkStartIndices":[0,12],"chunkContentStartMs":[0,300000],"overlapMs":10000}})",
         expected},
        {R"({"bl6ChunkBoundaries":{"overlapMs":10000,"x":1,"chunkContentStartMs":[0,300000],"chunkStartIndices":[0,12]}})",
         expected},
        {R"({"bl6ChunkBoundaries":[[0,12],[0,300000],10000]})", expected},
    };
    for (const auto& c : cases) {
        auto got = arg_from(c.arguments);
        ASSERT_TRUE(got) << c.arguments << ": " << got.error();
        // Compares the optional inside the result, so a missing argument must give an empty
        // optional and not boundaries with empty lists.
        EXPECT_EQ(*got, c.boundaries) << c.arguments;
    }
}

TEST(Bl6BoundariesArg, RejectedTable)
{
    // Each row breaks one rule. Numbers must be written as integers: 1e4 is a whole number but is
    // refused as a floating point, and the message shows it as 10000.0. The array form needs all
    // three elements.
    struct Case {
        const char* arguments;
        const char* detail;
    } const cases[] = {
        {R"({"bl6ChunkBoundaries":{"chunkStartIndices":[0],"chunkContentStartMs":[0]}})", "missing field `overlapMs`"},
        {R"({"bl6ChunkBoundaries":{"chunkStartIndices":[0],"chunkStartIndices":[0],"chunkContentStartMs":[0],"overlapMs":1}})",
         "duplicate field `chunkStartIndices`"},
        {R"({"bl6ChunkBoundaries":{"chunkStartIndices":[-1],"chunkContentStartMs":[0],"overlapMs":1}})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"bl6ChunkBoundaries":{"chunkStartIndices":[0],"chunkContentStartMs":[0.5],"overlapMs":1}})",
         "invalid type: floating point `0.5`, expected u64"},
        {R"({"bl6ChunkBoundaries":{"chunkStartIndices":[0],"chunkContentStartMs":[0],"overlapMs":1e4}})",
         "invalid type: floating point `10000.0`, expected u64"},
        {R"({"bl6ChunkBoundaries":[[0],[0]]})", "invalid length 2, expected struct Bl6Boundaries with 3 elements"},
        {R"({"bl6ChunkBoundaries":"yes"})", "invalid type: string \"yes\", expected struct Bl6Boundaries"},
    };
    for (const auto& c : cases) {
        auto got = arg_from(c.arguments);
        ASSERT_FALSE(got) << c.arguments;
        EXPECT_EQ(got.error(), c.detail) << c.arguments;
    }
}

TEST(Bl6BoundariesArg, BytesPayloadIsRefused)
{
    // A null pointer stands for a call without JSON arguments, which is an error, unlike a JSON
    // object that lacks the key.
    auto got = bl6_boundaries_arg(kCommand, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "command start_background_pipeline expected a value for key bl6ChunkBoundaries but the IPC "
                           "call used a bytes payload");
}

} // namespace
} // namespace scribolant::transcription
