/*
 * Rewrites the deadline texts of action items and case files in two passes over the same minutes.
 * The first needs a readable recording date: resolve_deadline checks written-out dates against
 * that date and the transcript's dates, or hands phrases such as "over twee weken" to
 * resolve_relative, and apply stores and counts the outcome. The second, finalize_deadline, runs
 * with or without a recording date and leaves a non-blank text as a full date, "onbekend" or "niet
 * afgesproken". It has to come last, because texts the first pass leaves alone are settled there.
 * Both passes add to one DeadlineStats.
 */
#include "summarization/deadline_resolve/deadline_resolve.h"

#include "common/utf8.h"
#include "summarization/deadline_resolve/detail/replace.h"
#include "summarization/date_references/date_references.h"
#include "summarization/deadline_resolve/date_phrases.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace scribolant::summarization {

namespace {

constexpr std::array<std::string_view, 7> weekday_names = {"maandag",   "dinsdag",  "woensdag", "donderdag",
                                                           "vrijdag",   "zaterdag", "zondag"};

// Words that resolve_relative passes over without adding a step. A word that is neither here nor
// handled by one of its branches makes the whole phrase unrecognised, so adding one here widens
// what is accepted.
constexpr std::string_view filler_words[] = {
    "deadline", "termijn", "uiterlijk", "voor",  "op",     "tegen", "per",    "komende",  "aanstaande", "volgende",
    "deze",     "eind",    "einde",     "van",   "de",     "het",   "dag",    "werkdag",  "ochtend",    "middag",
    "avond",    "over",    "binnen",    "ongeveer", "circa", "maximaal", "minimaal", "rond", "nog",
};

// These only choose between NietHerkend and Ongemoeid for a phrase that gives no date. Neither
// outcome changes the text in apply, so the list affects the counters and not the result.
constexpr std::string_view temporal_words[] = {
    "dag",     "week",   "eind",     "over",    "deze",    "dagen",     "weken",      "maand",
    "einde",   "morgen", "binnen",   "direct",  "meteen",  "vandaag",   "maanden",    "komende",
    "werkdag", "volgende", "werkdagen", "overmorgen", "aanstaande",
};

// Words allowed around "dag" in "eind van de dag".
constexpr std::string_view end_of_day_words[] = {"de",   "op",    "van",   "het",   "dag",   "per",
                                                 "nog",  "eind",  "voor",  "einde", "tegen", "uiterlijk"};

// Inclusive limits. Weeks are converted to days first, so 522 weeks (3654 days) pass and 523 weeks
// (3661 days) end as NietHerkend.
constexpr std::uint32_t max_plus_days = 3660;
constexpr std::uint32_t max_plus_months = 120;

constexpr std::string_view not_agreed = "niet afgesproken";
constexpr std::string_view unknown = "onbekend";

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&list)[N])
{
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// c_encoding counts from Sunday 0, so adding 6 modulo 7 moves Monday to 0 and Sunday to 6, the
// numbering of weekday_names: Wednesday goes from 3 to (3 + 6) % 7 = 2.
unsigned monday_based(date::year_month_day day)
{
    return (date::weekday(date::sys_days(day)).c_encoding() + 6) % 7;
}

std::optional<date::year_month_day> calendar_date(std::int32_t year, std::uint32_t month, std::uint32_t day)
{
    // The range test comes before construction because date::month and date::day keep their value
    // in one byte, where 257 would turn into 1. ok() then rejects days the month lacks, such as 30
    // februari.
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    const date::year_month_day result{date::year{year}, date::month{month}, date::day{day}};
    if (!result.ok())
        return std::nullopt;
    return result;
}

// The date a phrase means: its own year, or the first year from R's on in
// which the day exists and does not lie before R.
std::optional<date::year_month_day> phrase_date(const DatePhrase& phrase, date::year_month_day recorded)
{
    if (phrase.has_year)
        return calendar_date(phrase.year, phrase.month, phrase.day);
    // Recorded on 20 december 2025, "15 maart" fails for 2025 because it is earlier and becomes 15
    // maart 2026. Two years are tried, so 29 februari gives nothing when neither has a leap day on
    // or after the recording date.
    const int year = static_cast<int>(recorded.year());
    for (int candidate : {year, year + 1}) {
        auto day = calendar_date(candidate, phrase.month, phrase.day);
        if (day && *day >= recorded)
            return day;
    }
    return std::nullopt;
}

// Adds the year to every day-month phrase of the text that has none.
std::string insert_years(std::string_view text, date::year_month_day recorded)
{
    const std::string subject = utf8::decode_lossy(text);
    std::string out;
    std::size_t copied = 0;
    for (const RegexMatch& match : day_month_pattern().find_all(subject)) {
        if (match.has_group(3))
            continue;
        auto day = dutch_day_number(match.group(subject, 1));
        auto month = dutch_month_number(match.group(subject, 2));
        if (!day || !month)
            continue;
        auto when = phrase_date({false, 0, *day, *month}, recorded);
        if (!when)
            continue;
        const std::string year = std::to_string(static_cast<int>(when->year()));
        const std::string month_word = utf8::to_lower(match.group(subject, 2));
        const bool full_name =
            std::find(dutch_month_names.begin(), dutch_month_names.end(), month_word) != dutch_month_names.end();
        out.append(subject, copied, match.start - copied);
        // After a full month name the year goes directly behind the month, and the rest of the
        // match follows it. After an abbreviation it goes behind the whole match, so that nothing
        // matched after the abbreviation is split from it.
        if (full_name) {
            const std::size_t month_end = match.groups[2].second;
            out.append(subject, match.start, month_end - match.start);
            out += ' ' + year;
            out.append(subject, month_end, match.end - month_end);
        } else {
            out.append(subject, match.start, match.end - match.start);
            out += ' ' + year;
        }
        copied = match.end;
    }
    out.append(subject, copied, std::string::npos);
    return out;
}

DeadlineResolution resolved(date::year_month_day day) { return {DeadlineOutcome::Resolved, format_dutch_date(day)}; }

// A computed day past the calendar's end counts as out of range.
DeadlineResolution resolved(std::optional<date::year_month_day> day)
{
    return day ? resolved(*day) : DeadlineResolution{DeadlineOutcome::NietHerkend, {}};
}

enum class StepKind { Weekday, PlusDays, PlusMonths, EndOfWeek, EndOfMonth };

struct Step {
    StepKind kind;
    std::uint64_t value = 0;  // weekday, days or months
};

std::optional<std::uint32_t> count_value(std::string_view word)
{
    if (auto number = parse_u32(word))
        return number;
    return number_word_value(word);
}

// Turns a phrase without a written date into one step counted from the recording day. Everything
// in it has to be understood: an unknown word or a second step yields no date, so a phrase is not
// resolved on the part that happened to be recognised.
DeadlineResolution resolve_relative(std::string_view trimmed, date::year_month_day recorded)
{
    std::string lower = utf8::to_lower(trimmed);
    // Both replacements have to precede the split. The full stop separates words, so "a.s." would
    // fall apart into "a" and "s", and "vóór" has to become the filler word "voor".
    lower = detail::replace_all(std::move(lower), "a.s.", " aanstaande ");
    lower = detail::replace_all(std::move(lower), "\u00f3", "o");
    const std::vector<std::string> words = deadline_tokens(lower);

    // "in de pauze" and "direct na de vergadering" mean the recording day. They are matched as
    // whole phrases here because "in", "na", "pauze" and "vergadering" are outside the vocabulary
    // of the loop below.
    std::vector<std::string_view> kept;
    for (const std::string& word : words)
        if (word != "uiterlijk" && word != "direct" && word != "meteen" && word != "nog")
            kept.push_back(word);
    if (kept.size() == 3 && kept[1] == "de" &&
        ((kept[0] == "in" && kept[2] == "pauze") || (kept[0] == "na" && kept[2] == "vergadering")))
        return resolved(recorded);

    if (words.empty())
        return {DeadlineOutcome::Ongemoeid, {}};
    // "volgende week vrijdag" gives two steps and counts as NietHerkend, whereas "zo snel
    // mogelijk" holds no temporal word and counts as Ongemoeid.
    const bool temporal = std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return one_of(w, temporal_words) || dutch_weekday(w).has_value();
    });
    const DeadlineResolution base{temporal ? DeadlineOutcome::NietHerkend : DeadlineOutcome::Ongemoeid, {}};

    // A month name or a four-digit number points to a calendar date that the phrase scan did not
    // pick up, such as "eind maart". It is left for finalize_deadline instead of being read as a
    // relative phrase.
    for (const std::string& word : words) {
        const bool month_name =
            std::find(dutch_month_names.begin(), dutch_month_names.end(), word) != dutch_month_names.end();
        if (month_name || (word.size() == 4 && parse_u32(word)))
            return {DeadlineOutcome::Ongemoeid, {}};
    }

    const bool eind = std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "eind" || w == "einde"; });
    std::vector<Step> steps;
    bool unrecognised = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::string_view previous = i > 0 ? std::string_view(words[i - 1]) : std::string_view();
        if (auto weekday = dutch_weekday(word)) {
            steps.push_back({StepKind::Weekday, *weekday});
        } else if (word == "morgen") {
            steps.push_back({StepKind::PlusDays, 1});
        } else if (word == "overmorgen") {
            steps.push_back({StepKind::PlusDays, 2});
        } else if (word == "vandaag" || word == "direct" || word == "meteen") {
            steps.push_back({StepKind::PlusDays, 0});
        } else if (auto count = count_value(word); count && i + 1 < words.size()) {
            // The unit is consumed together with its count, so "week" in "1 week" does not reach
            // the branch for a bare "week", which would reject it there. A number as the last word
            // has no unit and falls through to the other branches.
            const std::string& unit = words[++i];
            if (*count == 0)
                unrecognised = true;
            else if (unit == "dag" || unit == "dagen")
                steps.push_back({StepKind::PlusDays, *count});
            else if (unit == "week" || unit == "weken")
                steps.push_back({StepKind::PlusDays, 7 * static_cast<std::uint64_t>(*count)});
            else if (unit == "maand" || unit == "maanden")
                steps.push_back({StepKind::PlusMonths, *count});
            else
                unrecognised = true;
        } else if (word == "week") {
            if (previous == "deze" || (eind && previous == "de"))
                steps.push_back({StepKind::EndOfWeek});
            else if (!eind && (previous == "komende" || previous == "volgende"))
                steps.push_back({StepKind::PlusDays, 7});
            else
                unrecognised = true;
        } else if (word == "maand") {
            if (!eind && (previous == "komende" || previous == "volgende"))
                steps.push_back({StepKind::PlusMonths, 1});
            else if (eind && (previous == "de" || previous == "deze"))
                steps.push_back({StepKind::EndOfMonth});
            else
                unrecognised = true;
        } else if (word == "dag") {
            if (!eind)
                unrecognised = true;
        } else if (!one_of(word, filler_words)) {
            unrecognised = true;
        }
    }

    if (unrecognised)
        return base;
    // "eind van de dag" adds no step in the loop and gets the recording day here. All its words
    // have to be in the narrow list, so "eind deze dag" does not qualify.
    if (steps.empty() && eind && std::find(words.begin(), words.end(), "dag") != words.end() &&
        std::all_of(words.begin(), words.end(), [](const std::string& w) { return one_of(w, end_of_day_words); }))
        steps.push_back({StepKind::PlusDays, 0});
    if (steps.size() != 1)
        return base;

    const Step step = steps.front();
    switch (step.kind) {
    case StepKind::Weekday: {
        // Adding 7 keeps the subtraction from going below zero. Recorded on a Wednesday (2),
        // "maandag" (0) is (0 + 7 - 2) % 7 = 5 days ahead. The recording weekday itself gives 0
        // and is moved to a week later.
        const auto ahead = static_cast<std::int64_t>((step.value + 7 - monday_based(recorded)) % 7);
        return resolved(add_days(recorded, ahead == 0 ? 7 : ahead));
    }
    case StepKind::PlusDays:
        if (step.value > max_plus_days)
            return {DeadlineOutcome::NietHerkend, {}};
        return resolved(add_days(recorded, static_cast<std::int64_t>(step.value)));
    case StepKind::PlusMonths:
        if (step.value > max_plus_months)
            return {DeadlineOutcome::NietHerkend, {}};
        return resolved(add_calendar_months(recorded, static_cast<std::int64_t>(step.value)));
    case StepKind::EndOfWeek:
        // Friday is 4. From Wednesday that is (4 + 7 - 2) % 7 = 2 days; on a Friday it is the same
        // day, and from Saturday it is the Friday six days on.
        return resolved(add_days(recorded, (4 + 7 - monday_based(recorded)) % 7));
    case StepKind::EndOfMonth: {
        const date::year_month_day_last last{recorded.year(), date::month_day_last{recorded.month()}};
        return resolved(date::year_month_day{last});
    }
    }
    return base;
}

// Applies one outcome to a deadline text and counts it.
void apply(std::string& deadline, const DeadlineResolution& resolution, DeadlineStats& stats)
{
    switch (resolution.outcome) {
    case DeadlineOutcome::Resolved:
        deadline = resolution.text;
        ++stats.herkend;
        break;
    case DeadlineOutcome::NietHerkend:
        ++stats.niet_herkend;
        break;
    case DeadlineOutcome::Onbekend:
        deadline = std::string(unknown);
        ++stats.onbekend;
        break;
    case DeadlineOutcome::Ongemoeid:
        ++stats.ongemoeid;
        break;
    }
}

// Every "wanneer" string of the case files, in order.
template <typename F>
void for_each_case_deadline(MeetingSummary& minutes, F&& visit)
{
    // Case action items are raw JSON, so `visit` receives a reference into the entry and can
    // rewrite it in place. Entries without a "wanneer" string are passed over and not counted.
    for (CasuistiekItem& item : minutes.casuistiek)
        for (json::Value& entry : item.actiepunten)
            if (entry.is_object()) {
                auto found = entry.find("wanneer");
                if (found != entry.end() && found->is_string())
                    visit(found->get_ref<std::string&>());
            }
}

} // namespace

void TranscriptDateSet::insert(std::uint32_t day, std::uint32_t month)
{
    // The day fills the upper 32 bits and the month the lower, so unchecked values cannot collide:
    // 15 maart is 15 << 32 | 3. contains has to build the key the same way.
    pairs.insert(static_cast<std::uint64_t>(day) << 32 | month);
}

bool TranscriptDateSet::contains(std::uint32_t day, std::uint32_t month) const
{
    return pairs.count(static_cast<std::uint64_t>(day) << 32 | month) != 0;
}

std::optional<unsigned> dutch_weekday(std::string_view word)
{
    for (unsigned i = 0; i < weekday_names.size(); ++i)
        if (weekday_names[i] == word)
            return i;
    return std::nullopt;
}

std::vector<std::string> deadline_tokens(std::string_view lower_text)
{
    std::vector<std::string> words;
    std::string current;
    const auto flush = [&] {
        if (current.empty())
            return;
        // The part of day is cut off when a weekday or "morgen" remains. "namiddag" would leave
        // "na" and stays whole, and a bare "ochtend" is kept by the length test.
        for (std::string_view ending : {"ochtend", "middag", "avond"}) {
            if (current.size() > ending.size() && current.ends_with(ending)) {
                const std::string_view stem = std::string_view(current).substr(0, current.size() - ending.size());
                if (dutch_weekday(stem) || stem == "morgen") {
                    current = std::string(stem);
                    break;
                }
            }
        }
        words.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t pos = 0; pos < lower_text.size();) {
        const std::size_t start = pos;
        const char32_t c = utf8::decode_at(lower_text, pos);
        if (utf8::is_white_space(c) || std::u32string_view(U",.;:!?()\"'/-").find(c) != std::u32string_view::npos)
            flush();
        else
            current.append(lower_text.substr(start, pos - start));
    }
    flush();
    return words;
}

TranscriptDateSet collect_transcript_date_phrases(std::span<const std::string> segment_texts)
{
    // Joining first lets a date be found when "15" ends one segment and "maart" begins the next.
    std::string joined;
    for (std::size_t i = 0; i < segment_texts.size(); ++i) {
        if (i > 0)
            joined += ' ';
        joined += segment_texts[i];
    }
    TranscriptDateSet set;
    for (const DatePhrase& phrase : scan_date_phrases(joined))
        set.insert(phrase.day, phrase.month);
    return set;
}

DeadlineResolution resolve_deadline(std::string_view deadline, date::year_month_day recorded,
                                    const TranscriptDateSet& transcript_dates)
{
    const std::string_view trimmed = utf8::trim(deadline);
    if (trimmed.empty() || equals_ignoring_ascii_case(trimmed, not_agreed) || equals_ignoring_ascii_case(trimmed, unknown))
        return {DeadlineOutcome::Ongemoeid, {}};

    const std::vector<DatePhrase> phrases = scan_date_phrases(trimmed);
    if (!phrases.empty()) {
        bool every_has_year = true;
        // Every date in the text has to pass. One that does not exist, lies before the recording
        // or is not in the transcript makes the whole deadline "onbekend"; with an empty
        // transcript set no written date passes.
        for (const DatePhrase& phrase : phrases) {
            auto when = phrase_date(phrase, recorded);
            if (!when || *when < recorded || transcript_dates.empty() ||
                !transcript_dates.contains(phrase.day, phrase.month))
                return {DeadlineOutcome::Onbekend, {}};
            every_has_year = every_has_year && phrase.has_year;
        }
        if (every_has_year)
            return {DeadlineOutcome::Ongemoeid, {}};
        return {DeadlineOutcome::Resolved, insert_years(trimmed, recorded)};
    }
    return resolve_relative(trimmed, recorded);
}

void finalize_deadline(std::string& deadline, DeadlineStats& stats)
{
    const std::string_view trimmed = utf8::trim(deadline);
    if (trimmed.empty())
        return;
    const std::string lower = utf8::to_lower(trimmed);
    for (std::string_view fixed : {unknown, not_agreed}) {
        if (lower == fixed) {
            if (deadline != fixed)
                deadline = std::string(fixed);
            return;
        }
    }
    const std::string subject = utf8::decode_lossy(trimmed);
    // The range test goes first, so "12 of 13 maart" is not narrowed to one of its days.
    if (!day_range_pattern().is_match(subject)) {
        const std::vector<DatePhrase> phrases = scan_date_phrases(subject);
        // Two dates leave the choice open and a date without a year is incomplete, so both end as
        // "onbekend", as does a day that does not exist. This is why the years have to be inserted
        // before this pass.
        if (phrases.size() == 1 && phrases[0].has_year) {
            if (auto when = calendar_date(phrases[0].year, phrases[0].month, phrases[0].day)) {
                std::string text = format_dutch_date(*when);
                // A text already in standard form is not counted, so a date resolved in the first
                // pass does not count again as eind_datum.
                if (deadline != text) {
                    deadline = std::move(text);
                    ++stats.eind_datum;
                }
                return;
            }
        }
    }
    deadline = std::string(unknown);
    ++stats.eind_onbekend;
}

DeadlineStats resolve_action_item_deadlines(MeetingSummary& minutes, const std::optional<std::string>& recording_date,
                                            const TranscriptDateSet& transcript_dates)
{
    DeadlineStats stats;
    // Stays empty when the recording date is absent or when it cannot be read; both count as
    // geen_referentie.
    std::optional<date::year_month_day> recorded;
    if (recording_date)
        recorded = parse_date_reference(*recording_date);

    if (recorded) {
        for (RawActionItem& item : minutes.action_items)
            if (item.deadline)
                apply(*item.deadline, resolve_deadline(*item.deadline, *recorded, transcript_dates), stats);
        for_each_case_deadline(minutes, [&](std::string& deadline) {
            apply(deadline, resolve_deadline(deadline, *recorded, transcript_dates), stats);
        });
    } else {
        for (const RawActionItem& item : minutes.action_items)
            stats.geen_referentie += item.deadline.has_value();
        for_each_case_deadline(minutes, [&](std::string&) { ++stats.geen_referentie; });
    }

    for (RawActionItem& item : minutes.action_items)
        if (item.deadline)
            finalize_deadline(*item.deadline, stats);
    for_each_case_deadline(minutes, [&](std::string& deadline) { finalize_deadline(deadline, stats); });
    return stats;
}

void set_meeting_date(MeetingSummary& minutes, const std::optional<std::string>& recording_date)
{
    minutes.metadata.datum = recording_date ? std::string(utf8::trim(*recording_date)) : std::string();
}

std::string deadline_stats_text(const DeadlineStats& stats)
{
    // A deadline is counted once among the first five and can be counted again in an eind_
    // counter: "zo snel mogelijk" raises ongemoeid and then eind_onbekend. The figures therefore
    // do not add up to the number of deadlines.
    return fmt::format("; termijnen: herkend={} niet_herkend={} ongemoeid={} onbekend={} geen_referentie={} "
                       "eind_datum={} eind_onbekend={}",
                       stats.herkend, stats.niet_herkend, stats.ongemoeid, stats.onbekend, stats.geen_referentie,
                       stats.eind_datum, stats.eind_onbekend);
}

} // namespace scribolant::summarization
