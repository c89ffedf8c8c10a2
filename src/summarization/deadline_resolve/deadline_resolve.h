#pragma once
// Turns every deadline of the minutes into a Dutch calendar date counted
// from the recording date ("20 maart 2026"), "onbekend" when it names no day
// that can be trusted, or "niet afgesproken". An explicit date is trusted only
// when it is not before the recording date and the transcript mentions that
// day of that month; relative phrases come from a small fixed vocabulary.
//
// Runs in the caller's task, which owns the minutes; no locks.

#include "summarization/types/types.h"

#include <date/date.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace scribolant::summarization {

// (day, month) pairs of every date the transcript mentions; years are not kept.
struct TranscriptDateSet {
    std::unordered_set<std::uint64_t> pairs;

    void insert(std::uint32_t day, std::uint32_t month);
    bool contains(std::uint32_t day, std::uint32_t month) const;
    bool empty() const { return pairs.empty(); }
};

enum class DeadlineOutcome { Resolved, NietHerkend, Onbekend, Ongemoeid };

struct DeadlineResolution {
    DeadlineOutcome outcome = DeadlineOutcome::Ongemoeid;
    std::string text;  // the new deadline when Resolved
    bool operator==(const DeadlineResolution&) const = default;
};

struct DeadlineStats {
    std::uint64_t herkend = 0;
    std::uint64_t niet_herkend = 0;
    std::uint64_t ongemoeid = 0;
    std::uint64_t onbekend = 0;
    std::uint64_t geen_referentie = 0;
    std::uint64_t eind_datum = 0;
    std::uint64_t eind_onbekend = 0;
    bool operator==(const DeadlineStats&) const = default;
};

// The segments' texts joined with one blank, scanned for date phrases.
TranscriptDateSet collect_transcript_date_phrases(std::span<const std::string> segment_texts);

DeadlineStats resolve_action_item_deadlines(MeetingSummary& minutes, const std::optional<std::string>& recording_date,
                                            const TranscriptDateSet& transcript_dates);
DeadlineResolution resolve_deadline(std::string_view deadline, date::year_month_day recorded,
                                    const TranscriptDateSet& transcript_dates);
void finalize_deadline(std::string& deadline, DeadlineStats& stats);
// `datum` becomes the trimmed recording-date text, or empty without one.
void set_meeting_date(MeetingSummary& minutes, const std::optional<std::string>& recording_date);

// "; termijnen: herkend=… eind_onbekend=…" for the callers' log line.
std::string deadline_stats_text(const DeadlineStats& stats);

// Words of a lower-case deadline: split at white space and , . ; : ! ? ( ) " ' / -;
// "vrijdagmiddag" → "vrijdag", "morgenochtend" → "morgen".
std::vector<std::string> deadline_tokens(std::string_view lower_text);
// "maandag" 0 … "zondag" 6.
std::optional<unsigned> dutch_weekday(std::string_view word);

} // namespace scribolant::summarization
