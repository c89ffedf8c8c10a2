/*
 * Finds Dutch self-introductions in segments' words and decides which speaker's voice said them.
 * self_introduction_candidates works on the text alone and yields word indices;
 * detect_name_anchors turns every index into one anchor, embedding a short window of audio from
 * that word and scoring it against per-speaker sums of line embeddings. The embedder is passed in
 * through the context, and pool_anchor_embedder builds one on a session pool. Whatever prevents
 * scoring becomes the anchor's status instead of an error.
 */
#include "diarization/name_anchors/name_anchors.h"

#include "common/utf8.h"
#include "diarization/ecapa/ecapa.h"
#include "diarization/features/features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string_view>

namespace scribolant::diarization {

namespace {

constexpr double window_s = 4.0;
constexpr double min_window_s = 0.5;
constexpr double sample_rate = 16000.0;
// Both limits must be met for a Confident anchor: a cosine of at least 0.3 with the best speaker,
// and a lead of at least 0.2 over the second.
constexpr float confident_best = 0.3f;
constexpr float confident_margin = 0.2f;

using Phrase = std::vector<std::string_view>;
// Compared with the output of token(), so entries must be lower case and free of outer
// punctuation.
const std::array<Phrase, 6> phrases = {
    Phrase{"ik", "ben"},       Phrase{"mijn", "naam", "is"}, Phrase{"ik", "heet"},
    Phrase{"dit", "is"},       Phrase{"ze", "noemen", "me"}, Phrase{"ik", "presenteer", "me", "als"},
};
constexpr std::array<std::string_view, 10> particles = {"van", "den", "der", "het", "ten",
                                                        "ter", "de",  "'t",  "te",  "in"};

// The apostrophe has to survive trimming, otherwise the particle "'t" could not match.
bool kept_in_token(char32_t c) { return c == U'\'' || utf8::is_alphanumeric(c); }

// Trims both ends and lower-cases the rest, leaving inner characters alone: "(Jan-Piet)," becomes
// "jan-piet". A word of punctuation alone becomes an empty string, which matches no phrase.
std::string token(std::string_view word)
{
    const std::u32string text = utf8::to_u32(word);
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && !kept_in_token(text[first]))
        ++first;
    while (last > first && !kept_in_token(text[last - 1]))
        --last;
    return utf8::to_lower(utf8::from_u32(std::u32string_view(text).substr(first, last - first)));
}

// Looks at the last byte of the raw word. Bytes of multi-byte UTF-8 characters are above the ASCII
// range, so they cannot be mistaken for one of the three marks.
bool ends_sentence(std::string_view word)
{
    if (word.empty())
        return false;
    const char c = word.back();
    return c == '!' || c == '.' || c == '?';
}

// The first alphanumeric character decides, so an opening quote or bracket before the name is
// ignored.
bool capitalised(std::string_view word)
{
    for (char32_t c : utf8::to_u32(word))
        if (utf8::is_alphanumeric(c))
            return utf8::is_uppercase(c);
    return false;
}

bool particle(std::string_view tok) { return std::find(particles.begin(), particles.end(), tok) != particles.end(); }

std::optional<NameAnchor> unscored(NameAnchor anchor, AnchorStatus status)
{
    anchor.outcome = status;
    return anchor;
}

} // namespace

// The returned function holds a reference to the pool, so the pool must outlive it.
AnchorEmbedder pool_anchor_embedder(const EcapaPool& pool)
{
    return [&pool](std::span<const float> samples) -> std::optional<std::vector<float>> {
        if (pool.size() == 0)
            return std::nullopt;
        auto features = segment_features(samples, 16000);
        if (!features)
            return std::nullopt;
        EcapaPoolEntry& entry = *pool.entries[0];
        // Taken after the features are computed, so other users of this session wait for the
        // network run and not for the filterbank.
        std::lock_guard lock(entry.lock);
        auto embedding = ecapa_embed(entry.session, *features);
        if (!embedding)
            return std::nullopt;
        return std::move(embedding).value();
    };
}

// Tests three sentence forms at every word: a phrase followed by a name, "ik word … genoemd", and
// "… is mijn naam". Matching uses the tokens, while sentence ends and capitals are read from the
// raw words, because tokens have lost both.
std::vector<std::size_t> self_introduction_candidates(std::span<const WordTiming> words)
{
    const std::size_t n = words.size();
    std::vector<std::string> tokens;
    tokens.reserve(n);
    for (const WordTiming& w : words)
        tokens.push_back(token(w.word));
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        for (const Phrase& phrase : phrases) {
            const std::size_t length = phrase.size();
            if (i + length >= n)
                continue;  // the name word i + length must exist
            bool match = true;
            // A sentence end inside the phrase breaks the match: "ik ben. Jan" is not an
            // introduction.
            for (std::size_t k = 0; k < length && match; ++k)
                match = tokens[i + k] == phrase[k] && !ends_sentence(words[i + k].word);
            if (!match)
                continue;
            const std::size_t name = i + length;
            if (capitalised(words[name].word)) {
                found.push_back(i);
            } else if (particle(tokens[name])) {
                // Follows a surname that starts with lower-case particles, up to three words past
                // the first. In "ik ben van der Berg" the name slot is "van", "der" lets the
                // search go on and "Berg" accepts it. "dit is de tafel" stops at "tafel", which is
                // neither capitalised nor a particle.
                for (std::size_t ahead = name + 1; ahead <= name + 3 && ahead < n; ++ahead) {
                    if (capitalised(words[ahead].word)) {
                        found.push_back(i);
                        break;
                    }
                    if (!particle(tokens[ahead]) || ahead == name + 3)
                        break;
                }
            }
        }
        // One word fits between "word" and "genoemd", and it is accepted without looking at its
        // capital.
        if (i + 3 < n && tokens[i] == "ik" && tokens[i + 1] == "word" && tokens[i + 3] == "genoemd" &&
            !ends_sentence(words[i].word) && !ends_sentence(words[i + 1].word))
            found.push_back(i);
        if (i >= 1 && i + 2 < n && tokens[i] == "is" && tokens[i + 1] == "mijn" && tokens[i + 2] == "naam" &&
            !ends_sentence(words[i - 1].word)) {
            // Here the name comes first, so the anchor belongs at the start of the sentence,
            // searched for up to six words back. In "Ja. Piet is mijn naam" i is 2, and j = 1 is
            // taken because word 0 ends a sentence. If no start lies within reach, nothing is
            // reported.
            for (std::size_t back = 1; back <= 6 && back <= i; ++back) {
                const std::size_t j = i - back;
                if (j == 0 || ends_sentence(words[j - 1].word)) {
                    found.push_back(j);
                    break;
                }
            }
        }
    }
    // The "is mijn naam" form adds indices before i, and two forms can yield the same index, so
    // the list needs sorting before unique.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::vector<NameAnchor> detect_name_anchors(std::span<const AnchorSegment> segments,
                                            const std::optional<AnchorSpeakerModel>& model,
                                            const AnchorContext& context)
{
    // Per-label sums and member counts of the kept lines.
    std::size_t k = 0;
    std::vector<std::vector<float>> sums;
    std::vector<std::size_t> counts;
    bool usable = false;
    if (model && !model->embeddings.empty() && !model->labels.empty()) {
        k = *std::max_element(model->labels.begin(), model->labels.end()) + 1;
        sums.assign(k, std::vector<float>(model->embeddings[0].size(), 0.0f));
        counts.assign(k, 0);
        const std::size_t lines = std::min(model->labels.size(), model->embeddings.size());
        for (std::size_t l = 0; l < lines; ++l) {
            auto& sum = sums[model->labels[l]];
            const auto& e = model->embeddings[l];
            for (std::size_t d = 0; d < sum.size() && d < e.size(); ++d)
                sum[d] += e[d];
            ++counts[model->labels[l]];
        }
        // With fewer than two speakers holding lines there is no runner-up to measure a margin
        // against, and every anchor becomes Unavailable.
        usable = std::count_if(counts.begin(), counts.end(), [](std::size_t c) { return c > 0; }) >= 2;
    }

    std::vector<NameAnchor> anchors;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const AnchorSegment& segment = segments[s];
        for (std::size_t w : self_introduction_candidates(segment.words)) {
            NameAnchor base;
            base.segment_index = s;
            base.segment_id = segment.id;
            base.word_index = w;
            auto anchor = [&]() -> std::optional<NameAnchor> {
                if (!usable)
                    return unscored(base, AnchorStatus::Unavailable);
                // Position of this segment's own line among the kept lines; it stays empty when
                // the segment has none.
                std::optional<std::size_t> own;
                for (std::size_t p = 0; p < model->line_indices.size(); ++p)
                    if (model->line_indices[p] == s) {
                        if (p < model->labels.size() && p < model->embeddings.size())
                            own = p;
                        break;
                    }
                const double start = segment.words[w].start;
                // The window never runs past the segment's last word. With a start at 10.0 s and a
                // last word ending at 12.2 s it covers 2.2 s, samples 160000 to 195200.
                const double end = std::min(start + window_s, segment.words.back().end);
                if (!(end > start) || end - start < min_window_s)
                    return unscored(base, AnchorStatus::TooShort);
                // Candidates left after a stop request still get an anchor, without the cost of an
                // embedding.
                if (context.stop.stop_requested())
                    return unscored(base, AnchorStatus::Uncertain);
                // Clamped while still a double, because converting a negative value to size_t is
                // undefined.
                const double first_d = std::max(std::round(start * sample_rate), 0.0);
                const double last_d = std::min(std::round(end * sample_rate), static_cast<double>(context.samples.size()));
                if (!(last_d > first_d))
                    return unscored(base, AnchorStatus::Uncertain);
                const auto first = static_cast<std::size_t>(first_d);
                const auto last = static_cast<std::size_t>(last_d);
                std::vector<float> scratch;
                std::optional<std::vector<float>> embedding =
                    context.embed ? context.embed(context.samples.floats(first, last - first, scratch)) : std::nullopt;
                if (!embedding || embedding->size() != model->centering_mean.size())
                    return unscored(base, AnchorStatus::Uncertain);
                // Subtracts the model's mean and scales to unit length, which puts the window in
                // the same space as the kept embeddings. A zero vector is left as it is and later
                // scores 0.
                float squared = 0.0f;
                for (std::size_t d = 0; d < embedding->size(); ++d) {
                    (*embedding)[d] -= model->centering_mean[d];
                    squared += (*embedding)[d] * (*embedding)[d];
                }
                if (squared > 0.0f)
                    for (float& v : *embedding)
                        v /= std::sqrt(squared);

                std::vector<std::pair<float, std::size_t>> scores;  // (score, label)
                for (std::size_t label = 0; label < k; ++label) {
                    // A copy, because the subtraction below applies to this candidate alone and
                    // the shared sums must stay whole for the next one.
                    std::vector<float> sum = sums[label];
                    std::size_t members = counts[label];
                    // Without this the segment's own audio would count as evidence for its current
                    // label. A speaker whose single line is this one drops to zero members and is
                    // not scored.
                    if (own && model->labels[*own] == label && members > 0) {
                        const auto& e = model->embeddings[*own];
                        for (std::size_t d = 0; d < sum.size() && d < e.size(); ++d)
                            sum[d] -= e[d];
                        --members;
                    }
                    if (members == 0)
                        continue;
                    const std::size_t common = std::min(sum.size(), embedding->size());
                    float dot = 0.0f;
                    float na = 0.0f;
                    float nb = 0.0f;
                    for (std::size_t d = 0; d < common; ++d)
                        dot += (*embedding)[d] * sum[d];
                    for (float v : *embedding)
                        na += v * v;
                    for (float v : sum)
                        nb += v * v;
                    na = std::sqrt(na);
                    nb = std::sqrt(nb);
                    // Cosine ignores scale, so the sum serves as the centroid without dividing by
                    // the member count. A non-finite product or a zero norm scores 0 and so cannot
                    // upset the sort.
                    const float score = !std::isfinite(dot) || na == 0.0f || nb == 0.0f ? 0.0f : dot / (na * nb);
                    scores.emplace_back(score, label);
                }
                // Can happen even in a usable model: of two speakers, one may have had nothing but
                // the line just left out.
                if (scores.size() < 2)
                    return unscored(base, AnchorStatus::Uncertain);
                // Stable, so equal scores keep the lower label first.
                std::stable_sort(scores.begin(), scores.end(),
                                 [](const auto& a, const auto& b) { return a.first > b.first; });
                const float best = scores[0].first;
                const float margin = best - scores[1].first;
                NameAnchor scored = base;
                scored.speaker = scores[0].second;
                scored.outcome = best >= confident_best && margin >= confident_margin ? AnchorStatus::Confident
                                                                                       : AnchorStatus::Uncertain;
                // Rounded after the decision, so a margin of 0.1996 is stored as 0.2 although it
                // failed the 0.2 limit. The best speaker is stored for Uncertain scores too.
                scored.margin = std::round(margin * 1000.0f) / 1000.0f;
                return scored;
            }();
            // Each return in the lambda carries an anchor, so the dereference needs no test.
            anchors.push_back(std::move(*anchor));
        }
    }
    return anchors;
}

} // namespace scribolant::diarization
