/*
 * Empties or shortens transcript text that consists of filler or of repetition. Each segment with
 * text is first judged alone: short filler is cleared, and a phrase loop that covers most of the
 * words is cut back to its first two occurrences. After that, runs of similar neighbouring
 * segments keep only the text of their first one. This second pass relies on the marks of the
 * first, because marked segments take no part in it. Comparisons use normalised words, while the
 * text that is kept stays as it was written.
 */
#include "transcription/hallucination/hallucination.h"

#include "common/diag.h"
#include "common/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace scribolant::transcription {

namespace {

constexpr double kShortSegmentSeconds = 1.5;
constexpr std::size_t kMinLoopWords = 4;
constexpr std::size_t kLargestNgram = 6;
constexpr std::size_t kMinPhraseCount = 4;
constexpr std::size_t kMinDistinctInNgram = 2;
// The share of a segment's words that the loop must cover before anything is cut.
constexpr double kCoverageRatio = 0.8;
// From this many occurrences on, a loop is cut whatever the speaking rate; with 4 or 5 the rate
// below decides.
constexpr std::size_t kSureCount = 6;
constexpr double kSlowSpeechSecondsPerWord = 5.0;
constexpr std::size_t kOccurrencesKept = 2;
constexpr std::size_t kMinSegmentsForRuns = 3;
constexpr std::size_t kMinWordSet = 2;
constexpr double kRunJaccard = 0.6;
constexpr std::size_t kMinRun = 3;

// The pieces are views into `text`, so they are valid only as long as the caller's text is.
std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    std::size_t piece_start = std::string_view::npos;
    while (pos < text.size()) {
        // decode_at moves pos past the character, so its start is kept here; it is where a piece
        // begins or ends.
        std::size_t here = pos;
        char32_t c = utf8::decode_at(text, pos);
        if (utf8::is_white_space(c)) {
            if (piece_start != std::string_view::npos) {
                pieces.push_back(text.substr(piece_start, here - piece_start));
                piece_start = std::string_view::npos;
            }
        } else if (piece_start == std::string_view::npos) {
            piece_start = here;
        }
    }
    if (piece_start != std::string_view::npos)
        pieces.push_back(text.substr(piece_start));
    return pieces;
}

// ASCII punctuation and curly quotes, removed only at the edges of a word. The dashes and the
// ellipsis that is_filler accepts are not in this set, so a lone en dash still counts as a word.
bool is_stripped(char32_t c)
{
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
        (c >= 0x7B && c <= 0x7E))
        return true;
    return c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

bool is_filler(char32_t c)
{
    if (utf8::is_white_space(c))
        return true;
    switch (c) {
    case U'!': case U'"': case U'\'': case U'(': case U')': case U'*': case U',': case U'-':
    case U'.': case U':': case U';': case U'?': case U'[': case U']':
    case 0x2013: case 0x2014: case 0x2026:
        return true;
    default:
        return false;
    }
}

// True for an empty text as well; filter_hallucinations does not pass those on.
bool all_filler(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!is_filler(utf8::decode_at(text, pos)))
            return false;
    }
    return true;
}

std::string lower(std::string_view text)
{
    // Most words are ASCII; spare them the full case mapping.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii)
        return utf8::to_lower(text);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

WordSet distinct_words(std::string_view text)
{
    WordSet set;
    for (auto& word : normalized_words(text))
        set.insert(std::move(word));
    return set;
}

// ---- phase 1: garbage and phrase loops --------------------------------------

struct Candidate {
    std::string phrase;  // normalised words joined by one space
    std::size_t count = 0;
    std::size_t size = 0;  // words in the phrase
    double ratio = 0.0;
};

std::optional<Candidate> single_word_candidate(const std::vector<std::string>& words)
{
    // The keys are views into `words`, which must stay unchanged while the counts are in use.
    std::unordered_map<std::string_view, std::size_t> counts;
    std::size_t highest = 0;
    for (const auto& word : words)
        highest = std::max(highest, ++counts[word]);
    if (highest < kMinPhraseCount)
        return std::nullopt;
    // Ties go to the word heard first, so the result does not depend on hashing.
    for (const auto& word : words) {
        if (counts[word] == highest) {
            // "ja ja ja ja nee" gives 4 / 5 = 0.8, just enough for kCoverageRatio.
            double ratio = static_cast<double>(highest) / static_cast<double>(words.size());
            return Candidate{word, highest, 1, ratio};
        }
    }
    return std::nullopt;
}

std::optional<Candidate> ngram_candidate(const std::vector<std::string>& words, std::size_t g)
{
    const std::size_t n = words.size();
    // Byte order of the joined text decides ties, hence an ordered map.
    std::map<std::string, std::vector<std::size_t>> starts;
    for (std::size_t p = 0; p + g <= n; ++p) {
        // A window of one word repeated ("ja ja") is left to the single-word
        // count; a phrase needs kMinDistinctInNgram (two) different words.
        static_assert(kMinDistinctInNgram == 2);
        bool varied = false;
        for (std::size_t i = p + 1; i < p + g && !varied; ++i)
            varied = words[i] != words[p];
        if (!varied)
            continue;
        std::string joined = words[p];
        for (std::size_t i = p + 1; i < p + g; ++i) {
            joined += ' ';
            joined += words[i];
        }
        // p only rises, so each list of positions is in ascending order, which the greedy count
        // below depends on.
        starts[std::move(joined)].push_back(p);
    }

    const std::string* kept = nullptr;
    std::size_t kept_count = 0;
    for (const auto& [phrase, positions] : starts) {
        // Non-overlapping occurrences, taken greedily from the left.
        std::size_t count = 0;
        // For the phrase "a b a" in "a b a b a b a" the positions are 0, 2 and 4. Taking 0 blocks
        // everything before 3, so 2 is skipped, 4 is taken and the count is 2.
        std::size_t next_free = 0;
        for (std::size_t p : positions) {
            if (p >= next_free) {
                ++count;
                next_free = p + g;
            }
        }
        if (count > kept_count) {
            kept = &phrase;
            kept_count = count;
        }
    }
    if (!kept || kept_count < kMinPhraseCount)
        return std::nullopt;
    // Five occurrences of a two-word phrase in 12 words cover 10 / 12, about 0.83.
    double ratio = static_cast<double>(std::min(kept_count * g, n)) / static_cast<double>(n);
    return Candidate{*kept, kept_count, g, ratio};
}

std::optional<Candidate> best_loop_candidate(const std::vector<std::string>& words)
{
    std::optional<Candidate> best;
    const std::size_t largest = std::min(kLargestNgram, words.size());
    for (std::size_t g = 1; g <= largest; ++g) {
        auto candidate = g == 1 ? single_word_candidate(words) : ngram_candidate(words, g);
        // The candidate covering the most words wins, and on a tie the shorter phrase, as g rises.
        // With "a b" eight times over, "a b" covers 8 * 2 = 16 words and "a b a b" covers 4 * 4 =
        // 16, so "a b" stays.
        if (candidate && (!best || candidate->count * candidate->size > best->count * best->size))
            best = std::move(candidate);
    }
    return best;
}

// Keeps the first two occurrences of the phrase in the text as written and
// leaves out the later ones.
std::string trim_phrase(std::string_view text, std::string_view phrase)
{
    std::vector<std::string_view> phrase_words;
    for (std::size_t start = 0;;) {
        std::size_t space = phrase.find(' ', start);
        // For the last word `space` is npos; the length is then far too large and substr clips it
        // to the end.
        phrase_words.push_back(phrase.substr(start, space - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    const std::size_t k = phrase_words.size();

    std::vector<std::string_view> written = split_white_space(text);
    // Holds one entry for each written piece, empty ones included, so that an index means the same
    // in both lists. normalized_words would drop the empty ones.
    std::vector<std::string> normalized;
    normalized.reserve(written.size());
    for (auto piece : written)
        normalized.push_back(normalize_word(piece));

    std::string out;
    auto copy = [&](std::string_view piece) {
        if (!out.empty())
            out += ' ';
        out += piece;
    };
    std::size_t occurrences = 0;
    std::size_t pos = 0;
    while (pos < written.size()) {
        // A piece that normalises to nothing, such as a lone comma, never matches and is copied as
        // written.
        bool match = pos + k <= written.size();
        for (std::size_t i = 0; match && i < k; ++i)
            match = !normalized[pos + i].empty() && normalized[pos + i] == phrase_words[i];
        if (match) {
            ++occurrences;
            if (occurrences <= kOccurrencesKept) {
                for (std::size_t i = 0; i < k; ++i)
                    copy(written[pos + i]);
            }
            // Steps over the whole occurrence, so occurrences do not overlap, just as in
            // ngram_candidate.
            pos += k;
        } else {
            copy(written[pos]);
            pos += 1;
        }
    }

    // Cutting the tail can leave a comma hanging: "Ja, ja, ja, ja," becomes "Ja, ja," and then
    // "Ja, ja".
    std::string_view result = utf8::trim(out);
    while (!result.empty() && result.back() == ',')
        result.remove_suffix(1);
    return std::string(utf8::trim(result));
}

void filter_segment(TranscriptSegment& segment, std::size_t index)
{
    const double duration = segment.end - segment.start;
    // Written as a negation so that exactly 1.5 s, and a duration that is not a number, count as
    // short.
    if (!(duration > kShortSegmentSeconds) && all_filler(segment.text)) {
        diag::out(fmt::format("[Hallucination] Garbage text detected seg-{}: chars={} ({:.2f}s)", index,
                              utf8::scalar_count(segment.text), duration));
        segment.text.clear();
        segment.hallucination_trimmed = true;
        return;
    }

    std::vector<std::string> words = normalized_words(segment.text);
    if (words.size() < kMinLoopWords)
        return;
    auto best = best_loop_candidate(words);
    if (!best || best->ratio < kCoverageRatio)
        return;
    // Four or five repeats may be real speech, so they are cut only when spoken slowly. "ja" five
    // times in 4 s is 4.0 s per distinct word and stays; in 6 s it is cut.
    if (best->count < kSureCount && duration_per_unique_word(segment) < kSlowSpeechSecondsPerWord)
        return;

    std::size_t chars_before = utf8::scalar_count(segment.text);
    segment.text = trim_phrase(segment.text, best->phrase);
    segment.hallucination_trimmed = true;
    diag::out(fmt::format(
        "[Hallucination] Trimmed seg-{}: chars={}\u2192{} (phrase_words={}, count={}, ratio={:.2f}, dur/word={:.1f}s)",
        index, chars_before, utf8::scalar_count(segment.text), best->size, best->count, best->ratio,
        duration_per_unique_word(segment)));
}

// ---- phase 2: one sentence over consecutive segments -------------------------

void cut_repeated_runs(std::vector<TranscriptSegment>& segments)
{
    if (segments.size() < kMinSegmentsForRuns)
        return;
    // Taken once, before any text is cleared, so the comparisons do not change while the loop
    // empties segments.
    const auto sets = segment_word_sets(segments);
    // At least two distinct words are needed, so consecutive segments of just "ja" are left alone.
    auto usable = [&](std::size_t i) { return sets[i] && sets[i]->size() >= kMinWordSet; };

    std::size_t i = 0;
    while (i < segments.size()) {
        if (!usable(i)) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        // Each segment is compared with its direct neighbour, not with the first of the run, so
        // the wording may drift along a run.
        while (j < segments.size() && usable(j - 1) && usable(j) && jaccard(*sets[j - 1], *sets[j]) >= kRunJaccard)
            ++j;
        if (j - i < kMinRun) {
            ++i;
            continue;
        }
        diag::out(fmt::format("[Hallucination] Cross-segment run: seg-{}..seg-{} ({} segments), chars={}", i, j - 1,
                              j - i, utf8::scalar_count(segments[i].text)));
        // Segments are emptied and not erased, so the list keeps its length and its times. The
        // first one keeps its text.
        for (std::size_t k = i + 1; k < j; ++k) {
            if (!segments[k].hallucination_trimmed) {
                segments[k].text.clear();
                segments[k].hallucination_trimmed = true;
            }
        }
        i = j;
    }
}

} // namespace

std::string normalize_word(std::string_view piece)
{
    // `view` points into this string, hence the copy on return. Inner characters stay: "Zo'n!"
    // becomes "zo'n", and pure punctuation becomes an empty word.
    std::string word = lower(piece);
    std::string_view view = word;
    while (!view.empty()) {
        std::size_t pos = 0;
        char32_t c = utf8::decode_at(view, pos);
        if (!is_stripped(c))
            break;
        view.remove_prefix(pos);
    }
    while (!view.empty()) {
        std::size_t start = view.size() - 1;
        // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the first byte of the last
        // character, so a curly quote is removed whole.
        while (start > 0 && (static_cast<unsigned char>(view[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        char32_t c = utf8::decode_at(view, pos);
        if (!is_stripped(c))
            break;
        view.remove_suffix(view.size() - start);
    }
    return std::string(view);
}

std::vector<std::string> normalized_words(std::string_view text)
{
    std::vector<std::string> words;
    for (auto piece : split_white_space(text)) {
        std::string word = normalize_word(piece);
        if (!word.empty())
            words.push_back(std::move(word));
    }
    return words;
}

double duration_per_unique_word(const TranscriptSegment& segment)
{
    // At least 1, so that a text without words does not divide by zero. "dank u dank u" over 12 s
    // has 2 distinct words and gives 6.0.
    std::size_t distinct = std::max<std::size_t>(1, distinct_words(segment.text).size());
    return (segment.end - segment.start) / static_cast<double>(distinct);
}

// The result has one entry per segment at the same index. Empty texts, trimmed segments and texts
// without words get no set, which ends a run in cut_repeated_runs.
std::vector<std::optional<WordSet>> segment_word_sets(const std::vector<TranscriptSegment>& segments)
{
    std::vector<std::optional<WordSet>> sets;
    sets.reserve(segments.size());
    for (const auto& segment : segments) {
        if (segment.text.empty() || segment.hallucination_trimmed) {
            sets.emplace_back();
            continue;
        }
        WordSet set = distinct_words(segment.text);
        if (set.empty())
            sets.emplace_back();
        else
            sets.emplace_back(std::move(set));
    }
    return sets;
}

void filter_hallucinations(std::vector<TranscriptSegment>& segments)
{
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!segments[i].text.empty())
            filter_segment(segments[i], i);
    }
    cut_repeated_runs(segments);
    // Comes after both passes, as either can mark a segment; its word list no longer matches the
    // changed text.
    for (auto& segment : segments) {
        if (segment.hallucination_trimmed)
            segment.words.reset();
    }
}

double jaccard(const WordSet& a, const WordSet& b)
{
    const WordSet& small = a.size() <= b.size() ? a : b;
    const WordSet& large = a.size() <= b.size() ? b : a;
    std::size_t shared = 0;
    for (const auto& word : small)
        shared += large.count(word);
    // Shared words were counted in both sizes, so they are taken off once. {a, b, c, d} and {a, b,
    // c, e} share 3 of 5 words: 0.6, which just meets kRunJaccard. Two empty sets give 0.
    std::size_t united = a.size() + b.size() - shared;
    return united == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(united);
}

} // namespace scribolant::transcription
