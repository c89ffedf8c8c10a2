#pragma once
// Removes what the speech-to-text child invents on silence and noise: lone
// punctuation in short segments, one phrase looped inside a segment, and one
// sentence repeated over consecutive segments. Segments are never removed;
// their text is emptied or shortened and they are flagged
// `hallucination_trimmed`, which also drops their word timings.
//
// Log lines carry the tag "[Hallucination]" and go to standard output.

#include "transcription/types/types.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace scribolant::transcription {

// In place; keeps no state, so running it twice is safe (the block path does).
void filter_hallucinations(std::vector<TranscriptSegment>& segments);

// The words of a text for comparing, duplicates kept, in order: split on
// Unicode white space, fully lower-cased, ASCII punctuation and the quotation
// marks U+2018/2019/201C/201D stripped from both ends, empty pieces dropped.
// Shared with block stitching.
std::vector<std::string> normalized_words(std::string_view text);

// One whitespace-free piece of text normalised as above; empty when nothing
// is left.
std::string normalize_word(std::string_view piece);

// (end - start) / number of distinct normalised words, the divisor at least 1.
double duration_per_unique_word(const TranscriptSegment& segment);

using WordSet = std::unordered_set<std::string>;

// Per segment its distinct normalised words; absent for an empty text, a
// segment already flagged, or a text without words.
std::vector<std::optional<WordSet>> segment_word_sets(const std::vector<TranscriptSegment>& segments);

// |a ∩ b| / |a ∪ b|; 0 for two empty sets.
double jaccard(const WordSet& a, const WordSet& b);

} // namespace scribolant::transcription
