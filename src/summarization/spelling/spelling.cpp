/*
 * Corrects finished minutes by running each table entry in turn over text held as code points, so
 * the output of one entry is the input of the next. Matching lower-cases the text but not the
 * table, and looks for a word start but not a word end. Decisions are first filtered and
 * unwrapped, then corrected; the other texts are corrected in place.
 */
#include "summarization/spelling/spelling.h"

#include "common/utf8.h"

namespace scribolant::summarization {

namespace {

// The case of one character mapped alone; several characters (as "ß" upper
// cased) when the full mapping gives several.
std::u32string lower_of(char32_t c) { return utf8::to_u32(utf8::to_lower(utf8::from_u32(std::u32string(1, c)))); }
std::u32string upper_of(char32_t c) { return utf8::to_u32(utf8::to_upper(utf8::from_u32(std::u32string(1, c)))); }

bool is_letter_or_digit(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return utf8::is_alphanumeric(c);
}

// The wrong form must be lower case, or it never matches, and not empty, because a match advances
// by its length. The end of the word is not checked, so compounds are corrected too:
// "coordinatieteam" becomes "coördinatieteam".
std::u32string apply_entry(const std::u32string& text, const std::u32string& wrong, const std::u32string& right)
{
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The word-start test keeps "thuiswerkprotocol" from gaining a second "t" through the
        // entry for "huiswerkprotocol", and leaves "131 juni" alone.
        bool match = text.size() - pos >= wrong.size() && (pos == 0 || !is_letter_or_digit(text[pos - 1]));
        for (std::size_t i = 0; match && i < wrong.size(); ++i) {
            const std::u32string lower = lower_of(text[pos + i]);
            // A character whose lower case takes several code points cannot match, which keeps
            // text and wrong form aligned one to one.
            match = lower.size() == 1 && lower[0] == wrong[i];
        }
        if (!match) {
            out += text[pos++];
            continue;
        }
        const char32_t first = text[pos];
        std::u32string replacement = right;
        // Only the first letter adapts: "Cooperatie" becomes "Coöperatie", but "COOPERATIE" also
        // becomes "Coöperatie". A digit has no case, so "31 juni" takes the right form as written.
        if (!replacement.empty()) {
            const char32_t head = replacement[0];
            if (utf8::is_uppercase(first) && utf8::is_lowercase(head))
                replacement.replace(0, 1, upper_of(head));
            else if (utf8::is_lowercase(first) && utf8::is_uppercase(head))
                replacement.replace(0, 1, lower_of(head));
        }
        out += replacement;
        // Continues behind the matched text, so an entry never rescans its own replacement.
        pos += wrong.size();
    }
    return out;
}

// The prefix must be given in lower case; only A to Z are folded in the text.
bool starts_with_ignoring_ascii_case(std::u32string_view text, std::u32string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char32_t c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = c - 'A' + 'a';
        if (c != prefix[i])
            return false;
    }
    return true;
}

void correct_json_strings(const SpellingTable& table, json::Value& value)
{
    // Replaces strings in place and descends into containers. Object keys, numbers, booleans and
    // null stay unchanged.
    if (value.is_string())
        value = correct_spelling(table, value.get_ref<const std::string&>());
    else if (value.is_array() || value.is_object())
        for (auto& member : value)
            correct_json_strings(table, member);
}

} // namespace

SpellingTable build_spelling_table()
{
    // Order counts: an entry sees the text as earlier entries left it, so a new right form should
    // not begin a word with a later wrong form.
    return {
        {"conceptdagvaring", "conceptdagvaarding"},
        {"aandelenoverdrachtgeslacht", "aandelenoverdrachtsgeschil"},
        {"huiswerkprotocol", "thuiswerkprotocol"},
        {"financi\u00ebel", "financieel"},
        {"31 juni", "30 juni"},
        {"geidentificeerd", "ge\u00efdentificeerd"},
        {"cooperatie", "co\u00f6peratie"},
        {"coordinatie", "co\u00f6rdinatie"},
        {"coordinator", "co\u00f6rdinator"},
        {"geinitieerd", "ge\u00efnitieerd"},
        {"reintegratie", "re\u00efntegratie"},
        {"geinteresseerd", "ge\u00efnteresseerd"},
        {"geexporteerd", "ge\u00ebxporteerd"},
        {"geevalueerd", "ge\u00ebvalueerd"},
        {"geescaleerd", "ge\u00ebscaleerd"},
        {"coordineren", "co\u00f6rdineren"},
        {"geupdate", "ge\u00fcpdatet"},
        {"geschonnen", "geschonken"},
    };
}

std::string correct_spelling(const SpellingTable& table, std::string_view text)
{
    if (table.empty() || text.empty())
        return std::string(text);
    // Code points let the matcher step over accented letters as single units instead of bytes.
    std::u32string current = utf8::to_u32(text);
    for (const auto& [wrong, right] : table)
        current = apply_entry(current, utf8::to_u32(wrong), utf8::to_u32(right));
    return utf8::from_u32(current);
}

std::optional<std::string> clean_decision(std::string_view decision)
{
    const std::u32string text = utf8::to_u32(utf8::trim_start(decision));
    if (starts_with_ignoring_ascii_case(text, U"geen besluit:"))
        return std::nullopt;
    constexpr std::u32string_view unwrap = U"wel een besluit:";
    if (starts_with_ignoring_ascii_case(text, unwrap)) {
        std::u32string_view rest = std::u32string_view(text).substr(unwrap.size());
        const std::string kept(utf8::trim_start(utf8::from_u32(rest)));
        // A bare "Wel een besluit:" has nothing to unwrap and is returned whole. "Wel een besluit:
        // doorgaan" gives "doorgaan".
        if (!kept.empty())
            return kept;
    }
    return std::string(decision);
}

void apply_spelling_table(const SpellingTable& table, MeetingSummary& minutes)
{
    const auto fix = [&](std::string& text) { text = correct_spelling(table, text); };
    fix(minutes.summary);
    // Rebuilt in a new list because entries can drop out; the kept ones stay in order.
    std::vector<std::string> decisions;
    for (const std::string& decision : minutes.decisions)
        if (auto kept = clean_decision(decision))
            decisions.push_back(correct_spelling(table, *kept));
    minutes.decisions = std::move(decisions);
    for (RawActionItem& item : minutes.action_items) {
        fix(item.item);
        if (item.owner)
            fix(*item.owner);
        if (item.deadline)
            fix(*item.deadline);
    }
    for (Thema& thema : minutes.themas) {
        fix(thema.titel);
        fix(thema.inhoud);
    }
    for (CasuistiekItem& item : minutes.casuistiek) {
        fix(item.dossier);
        fix(item.kernvraag);
        fix(item.strategie);
        for (json::Value& entry : item.actiepunten)
            correct_json_strings(table, entry);
    }
    for (std::string& point : minutes.attention_points)
        fix(point);
    for (std::string& question : minutes.open_questions)
        fix(question);
}

} // namespace scribolant::summarization
