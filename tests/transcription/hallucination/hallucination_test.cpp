/*
 * Runs tables of transcript segments through the in-place hallucination filter and compares text,
 * flag, word timings, times and the full log. The tables are plain data that make() turns into
 * segments, and a capture object opened just before each call collects the log lines. Expected
 * results show three outcomes: short filler text is emptied, a looped phrase is cut to two
 * repeats, and a run of three or more similar neighbours keeps its first segment. The later tests
 * pin the helpers for normalised words, duration per distinct word and word sets.
 */
#include "transcription/hallucination/hallucination.h"

#include "common/diag.h"

#include <gtest/gtest.h>

namespace scribolant::transcription {
namespace {

// The flag defaults to false, so a table row mentions it just when a segment enters the filter
// already flagged.
struct In {
    std::string text;
    double start = 0.0;
    double end = 1.0;
    bool flagged = false;
};

struct Out {
    std::string text;
    bool flagged = false;
};

// The id is built from the position in the list, which is why the expected log lines can name
// seg-0..seg-2. The same index must therefore be used for the position and the id.
TranscriptSegment make(const In& in, std::size_t index)
{
    TranscriptSegment s;
    s.id = "seg-" + std::to_string(index);
    s.start = in.start;
    s.end = in.end;
    s.text = in.text;
    s.hallucination_trimmed = in.flagged;
    s.words = std::vector<WordTiming>{{"w", in.start, in.end}};  // a marker: dropped only on flagged segments
    return s;
}

struct FilterCase {
    // Shown by SCOPED_TRACE, so a failing row can be found by its name.
    const char* name;
    std::vector<In> input;
    std::vector<Out> expected;
    // The complete log in order; an empty list means the filter must stay silent.
    std::vector<std::string> log;
};

// 51 characters and 12 words, of which three are distinct. Over 4 s that is 1.3 s per distinct
// word and the text stays; over 16 s it is 5.3 s and the text is cut to two phrases, 25
// characters.
const std::string kThanks4 = "Dank je wel. Dank je wel. Dank je wel. Dank je wel.";
// Four distinct words and 24 characters, the length the cross-segment log line reports for the
// first segment of the run.
const std::string kWatching = "Bedankt voor het kijken.";

// Lengths in the log count characters, not UTF-8 bytes: the single en dash gives chars=1. The
// ratio is phrase_words × count divided by all normalised words, so six "ja" among nine words give
// 0.67 and stay, while eight among ten give 0.80 and are trimmed.
std::vector<FilterCase> filter_cases()
{
    // In the run that follows neighbours, the third and fourth segments share c, d and e out of
    // five distinct words, while the first and fourth share just c and d out of six; comparing
    // with the first would end the run early. In the tie, "a b" and "b a" both occur four times,
    // and "a b" sorts first, giving 8 of 9 words, or 0.89. A segment flagged on input keeps its
    // text but loses its words, and it leaves its two neighbours too few for a run.
    return {
        {"lone punctuation in a short segment is garbage",
         {{" ... ", 0.0, 1.2}},
         {{"", true}},
         {"[Hallucination] Garbage text detected seg-0: chars=5 (1.20s)"}},
        {"the same over 1.6 s has no words and stays", {{" ... ", 0.0, 1.6}}, {{" ... ", false}}, {}},
        {"an en dash over exactly 1.5 s is garbage",
         {{"\u2013", 10.0, 11.5}},
         {{"", true}},
         {"[Hallucination] Garbage text detected seg-0: chars=1 (1.50s)"}},
        {"a note sign is no filler", {{"\u266a", 10.0, 11.5}}, {{"\u266a", false}}, {}},
        {"every filler character",
         {{"!\"'()*,-.:;?[]\u2013\u2014\u2026 \t\u00a0\u3000", 0.0, 0.5}},
         {{"", true}},
         {"[Hallucination] Garbage text detected seg-0: chars=21 (0.50s)"}},
        {"a letter among fillers is no garbage", {{"... a ...", 0.0, 0.5}}, {{"... a ...", false}}, {}},
        {"one word looped six times",
         {{"ja ja ja ja ja ja", 0.0, 3.0}},
         {{"ja ja", true}},
         {"[Hallucination] Trimmed seg-0: chars=17\u21925 (phrase_words=1, count=6, ratio=1.00, dur/word=3.0s)"}},
        {"a phrase four times in quick speech stays", {{kThanks4, 0.0, 4.0}}, {{kThanks4, false}}, {}},
        {"a phrase four times over 16 s is cut to two",
         {{kThanks4, 0.0, 16.0}},
         {{"Dank je wel. Dank je wel.", true}},
         {"[Hallucination] Trimmed seg-0: chars=51\u219225 (phrase_words=3, count=4, ratio=1.00, dur/word=5.3s)"}},
        {"three normalised words are never a loop", {{"ja, ja, ja", 0.0, 30.0}}, {{"ja, ja, ja", false}}, {}},
        {"a loop below the coverage ratio stays",
         {{"ja ja ja ja ja ja een twee drie", 0.0, 3.0}},
         {{"ja ja ja ja ja ja een twee drie", false}},
         {}},
        {"trailing commas of the kept text are removed",
         {{"Oké, oké, oké, oké, oké, oké,", 0.0, 2.0}},
         {{"Oké, oké", true}},
         {"[Hallucination] Trimmed seg-0: chars=29\u21928 (phrase_words=1, count=6, ratio=1.00, dur/word=2.0s)"}},
        {"case, quotes and punctuation do not hide a loop; words around the loop stay",
         {{"Zeg: \u2018JA\u2019 Ja! ja, \"ja\" ja. JA ja ja einde", 0.0, 3.0}},
         {{"Zeg: \u2018JA\u2019 Ja! einde", true}},
         {"[Hallucination] Trimmed seg-0: chars=41\u219219 (phrase_words=1, count=8, ratio=0.80, dur/word=1.0s)"}},
        {"phrases tied on count: the earliest in byte order is the loop (its last word as written stays)",
         {{"a, b a b a b a b A.", 0.0, 20.0}},
         {{"a, b a b A.", true}},
         {"[Hallucination] Trimmed seg-0: chars=19\u219211 (phrase_words=2, count=4, ratio=0.89, dur/word=10.0s)"}},
        {"three similar segments in a row: the first stays",
         {{kWatching, 0.0, 2.0}, {kWatching, 2.0, 4.0}, {kWatching, 4.0, 6.0}},
         {{kWatching, false}, {"", true}, {"", true}},
         {"[Hallucination] Cross-segment run: seg-0..seg-2 (3 segments), chars=24"}},
        {"two similar segments are no run",
         {{"Intro", 0.0, 2.0}, {kWatching, 2.0, 4.0}, {kWatching, 4.0, 6.0}},
         {{"Intro", false}, {kWatching, false}, {kWatching, false}},
         {}},
        {"a one-word segment breaks the run",
         {{kWatching, 0.0, 2.0}, {"Ja.", 2.0, 3.0}, {kWatching, 3.0, 5.0}, {kWatching, 5.0, 7.0}},
         {{kWatching, false}, {"Ja.", false}, {kWatching, false}, {kWatching, false}},
         {}},
        {"a run follows neighbours, not the first segment",
         {{"a b c d", 0.0, 2.0}, {"a b c d e", 2.0, 4.0}, {"b c d e", 4.0, 6.0}, {"c d e f", 6.0, 8.0}, {"x y", 8.0, 9.0}},
         {{"a b c d", false}, {"", true}, {"", true}, {"", true}, {"x y", false}},
         {"[Hallucination] Cross-segment run: seg-0..seg-3 (4 segments), chars=7"}},
        {"flagged segments take no part in runs and lose their words",
         {{kWatching, 0.0, 2.0, true}, {kWatching, 2.0, 4.0}, {kWatching, 4.0, 6.0}},
         {{kWatching, true}, {kWatching, false}, {kWatching, false}},
         {}},
        {"a list of two skips the run phase", {{kWatching, 0.0, 2.0}, {kWatching, 2.0, 4.0}},
         {{kWatching, false}, {kWatching, false}}, {}},
        {"empty text is passed over", {{"", 0.0, 0.1}}, {{"", false}}, {}},
    };
}

TEST(FilterHallucinations, CasesTable)
{
    for (const auto& c : filter_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptSegment> segments;
        for (std::size_t i = 0; i < c.input.size(); ++i)
            segments.push_back(make(c.input[i], i));

        // A new capture for each row keeps the log of one case out of the next.
        diag::Capture capture;
        filter_hallucinations(segments);

        // The filter empties segments but never removes them, and the loop below indexes both
        // lists, so a size mismatch has to stop the test here.
        ASSERT_EQ(segments.size(), c.expected.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].text, c.expected[i].text) << "seg " << i;
            EXPECT_EQ(segments[i].hallucination_trimmed, c.expected[i].flagged) << "seg " << i;
            // Word timings survive exactly on the segments that are not flagged.
            EXPECT_EQ(segments[i].words.has_value(), !c.expected[i].flagged) << "seg " << i;
            // Times must come through bit for bit, hence no tolerance, even where the text was
            // emptied.
            EXPECT_EQ(segments[i].start, c.input[i].start);
            EXPECT_EQ(segments[i].end, c.input[i].end);
        }
        EXPECT_EQ(capture.texts(), c.log);
        for (const auto& line : capture.lines())
            EXPECT_EQ(line.stream, diag::Stream::Out);
    }
}

// The input triggers all three phases in one list: a loop in seg-0, a run over seg-1..seg-3 and
// garbage in seg-4. After the first pass a single "Bedankt" segment is left with text, so no run
// can form again.
TEST(FilterHallucinations, SecondRunLeavesItsOwnOutputAlone)
{
    std::vector<TranscriptSegment> segments{make({kThanks4, 0.0, 16.0}, 0), make({kWatching, 16.0, 18.0}, 1),
                                            make({kWatching, 18.0, 20.0}, 2), make({kWatching, 20.0, 22.0}, 3),
                                            make({"...", 22.0, 23.0}, 4)};
    {
        // Swallows the lines of the first pass; the inner scope ends it before the second capture
        // opens.
        diag::Capture quiet;
        filter_hallucinations(segments);
    }
    // Taken after the first pass, since the claim is that a filtered list is stable, not that the
    // input was unchanged.
    auto once = segments;
    diag::Capture capture;
    filter_hallucinations(segments);
    EXPECT_EQ(segments, once);
    EXPECT_TRUE(capture.texts().empty());
}

// Words are lowercased beyond ASCII and lose punctuation at their edges, while inner marks such as
// those in "e-mail" and "10.00" stay. A token of punctuation alone disappears. The ellipsis
// character and guillemets are not stripped, although the ellipsis does count as filler in the
// garbage check. Repeats are kept, because loop detection has to count them.
TEST(NormalizedWords, Table)
{
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } const cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"Dank je wel.", {"dank", "je", "wel"}},
        {"\u201cÉÉN\u201d, TWEE\u2019s (drie) ... !!", {"één", "twee\u2019s", "drie"}},
        {"\u2018a\u2019\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},
        {"e-mail 10.00 u\u2026 \u00abhoi\u00bb", {"e-mail", "10.00", "u\u2026", "\u00abhoi\u00bb"}},
        {"STRASSE Straße ΣΟΦΟΣ", {"strasse", "straße", "\u03c3\u03bf\u03c6\u03bf\u03c2"}},
        {"ja ja", {"ja", "ja"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalized_words(c.text), c.words) << c.text;
}

TEST(DurationPerUniqueWord, DividesByDistinctWordsAtLeastOne)
{
    TranscriptSegment s;
    s.start = 2.0;
    s.end = 18.0;
    s.text = "Dank je wel. Dank je wel.";
    // Six words but three distinct ones, so 16 s is divided by 3.
    EXPECT_DOUBLE_EQ(duration_per_unique_word(s), 16.0 / 3.0);
    // No words remain after normalising; the divisor is then 1, which avoids a division by zero
    // and returns the whole duration.
    s.text = "...";
    EXPECT_DOUBLE_EQ(duration_per_unique_word(s), 16.0);
}

// The result has one entry per segment, so indexes keep matching the input; a segment that cannot
// take part has an empty optional instead of being left out.
TEST(SegmentWordSets, AbsentForEmptyFlaggedOrWordless)
{
    std::vector<TranscriptSegment> segments(4);
    segments[0].text = "Ja ja, nee.";
    segments[1].text = "";
    segments[2].text = "wel tekst";
    segments[2].hallucination_trimmed = true;
    segments[3].text = "?!";
    auto sets = segment_word_sets(segments);
    ASSERT_EQ(sets.size(), 4u);
    ASSERT_TRUE(sets[0].has_value());
    // Three words collapse to two, as case and punctuation are removed before the set is built.
    EXPECT_EQ(*sets[0], (WordSet{"ja", "nee"}));
    EXPECT_FALSE(sets[1].has_value());
    EXPECT_FALSE(sets[2].has_value());
    EXPECT_FALSE(sets[3].has_value());
}

} // namespace
} // namespace scribolant::transcription
