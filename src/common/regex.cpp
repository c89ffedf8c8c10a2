#include "common/regex.h"

#include "common/utf8.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace scribolant {

namespace {

constexpr std::size_t npos = std::string_view::npos;

PCRE2_SPTR as_sptr(std::string_view text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

std::string error_message(int code)
{
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0)
        return "unknown regex error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr))
    {
        if (!data) {
            std::fputs("fatal: out of memory for regex match data\n", stderr);
            std::abort();
        }
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

} // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }

    // One attempt from `start`; the subject has been validated as UTF-8 and
    // `start` sits on a scalar boundary.
    std::optional<RegexMatch> match_at(std::string_view subject, std::size_t start, MatchData& md) const
    {
        const uint32_t options = PCRE2_NO_UTF_CHECK;
        int rc = pcre2_match(code, as_sptr(subject), subject.size(), start, options, md.data, nullptr);
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            // The JIT's default stack is small; the interpreter manages its
            // own memory, so retry there instead of reporting no match.
            rc = pcre2_match(code, as_sptr(subject), subject.size(), start, options | PCRE2_NO_JIT, md.data,
                             nullptr);
        }
        if (rc <= 0)
            return std::nullopt;  // no match, or a resource limit: treated as no match
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
        const uint32_t pairs = pcre2_get_ovector_count(md.data);
        RegexMatch match;
        match.groups.reserve(pairs);
        for (uint32_t i = 0; i < pairs; ++i) {
            if (ovector[2 * i] == PCRE2_UNSET || i >= static_cast<uint32_t>(rc))
                match.groups.emplace_back(npos, npos);
            else
                match.groups.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
        }
        match.start = ovector[0];
        match.end = ovector[1];
        if (match.end < match.start)  // only possible with \K in a lookahead
            match.end = match.start;
        return match;
    }

    std::vector<RegexMatch> all(std::string_view subject) const
    {
        std::vector<RegexMatch> matches;
        if (!utf8::is_valid(subject))
            return matches;
        MatchData md(code);
        std::size_t pos = 0;
        while (pos <= subject.size()) {
            std::optional<RegexMatch> match = match_at(subject, pos, md);
            if (!match)
                break;
            if (match->end > match->start) {
                pos = match->end;
            } else {
                // An empty match: step over one scalar so the search moves on.
                pos = match->end;
                if (pos >= subject.size()) {
                    matches.push_back(std::move(*match));
                    break;
                }
                utf8::decode_at(subject, pos);
            }
            matches.push_back(std::move(*match));
        }
        return matches;
    }
};

std::string_view RegexMatch::group(std::string_view subject, std::size_t index) const
{
    if (!has_group(index) || groups[index].second > subject.size())
        return {};
    return subject.substr(groups[index].first, groups[index].second - groups[index].first);
}

bool RegexMatch::has_group(std::size_t index) const
{
    return index < groups.size() && groups[index].first != npos;
}

Result<Regex, std::string> Regex::compile(std::string_view pattern, RegexCase case_mode)
{
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (case_mode == RegexCase::Insensitive)
        options |= PCRE2_CASELESS;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(as_sptr(pattern), pattern.size(), options, &error_code, &error_offset, nullptr);
    if (!code)
        return Err_text(error_message(error_code) + " at offset " + std::to_string(error_offset));
    // JIT is an optimisation only: where it is unavailable (no executable
    // memory, unsupported CPU) the interpreter gives the same answers.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto impl = std::make_unique<Impl>();
    impl->code = code;
    return Regex(std::move(impl));
}

Regex Regex::must(std::string_view pattern, RegexCase case_mode)
{
    auto result = compile(pattern, case_mode);
    if (!result) {
        std::fprintf(stderr, "fatal: built-in regex /%.*s/ does not compile: %s\n", static_cast<int>(pattern.size()),
                     pattern.data(), result.error().c_str());
        std::abort();
    }
    return std::move(result).value();
}

Regex::Regex(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

// Subjects that are not valid UTF-8 match nothing: PCRE2 in UTF mode cannot
// search them, and callers repair text with utf8::decode_lossy at the edge.
bool Regex::is_match(std::string_view subject) const { return find(subject, 0).has_value(); }

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const
{
    if (!m_impl || start > subject.size() || !utf8::is_valid(subject))
        return std::nullopt;
    // A start inside a multi-byte scalar moves on to the next scalar.
    while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
        ++start;
    MatchData md(m_impl->code);
    return m_impl->match_at(subject, start, md);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const
{
    if (!m_impl)
        return {};
    return m_impl->all(subject);
}

namespace {

// A parsed replacement: literal text, or a reference to a capture group
// (group < 0 for a name the pattern does not have, which inserts nothing).
struct ReplacementPiece {
    std::string literal;
    int group = -1;
    bool is_group = false;
};

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int group_number(const pcre2_code* code, std::string_view reference)
{
    if (reference.empty())
        return -1;
    bool digits = true;
    for (char c : reference)
        digits = digits && c >= '0' && c <= '9';
    if (digits) {
        if (reference.size() > 6)
            return -1;
        return std::stoi(std::string(reference));
    }
    const std::string name(reference);
    int number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
    return number < 0 ? -1 : number;
}

// "$$" is a dollar; "$<digits>" a group by number (the longest run of digits);
// "$<name>" a group by name (a letter or '_' first, then letters, digits,
// '_'); "${...}" either, delimited; any other '$' is kept as it is.
std::vector<ReplacementPiece> parse_replacement(const pcre2_code* code, std::string_view text)
{
    std::vector<ReplacementPiece> pieces;
    std::string literal;
    const auto flush = [&] {
        if (!literal.empty()) {
            pieces.push_back(ReplacementPiece{std::move(literal), -1, false});
            literal.clear();
        }
    };
    const auto add_group = [&](std::string_view reference) {
        flush();
        pieces.push_back(ReplacementPiece{{}, group_number(code, reference), true});
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '$' || i + 1 >= text.size()) {
            literal.push_back(c);
            ++i;
            continue;
        }
        const char next = text[i + 1];
        if (next == '$') {
            literal.push_back('$');
            i += 2;
        } else if (next == '{') {
            const std::size_t close = text.find('}', i + 2);
            std::string_view reference = close == npos ? std::string_view() : text.substr(i + 2, close - i - 2);
            bool well_formed = close != npos && !reference.empty();
            for (char r : reference)
                well_formed = well_formed && is_name_char(r);
            if (!well_formed) {
                literal.push_back('$');
                ++i;
                continue;
            }
            add_group(reference);
            i = close + 1;
        } else if (next >= '0' && next <= '9') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                ++end;
            add_group(text.substr(i + 1, end - i - 1));
            i = end;
        } else if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_') {
            std::size_t end = i + 1;
            while (end < text.size() && is_name_char(text[end]))
                ++end;
            add_group(text.substr(i + 1, end - i - 1));
            i = end;
        } else {
            literal.push_back('$');
            ++i;
        }
    }
    flush();
    return pieces;
}

} // namespace

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const
{
    const std::vector<RegexMatch> matches = find_all(subject);
    if (matches.empty())
        return std::string(subject);
    const std::vector<ReplacementPiece> pieces = parse_replacement(m_impl->code, replacement);
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;
    for (const RegexMatch& match : matches) {
        if (match.start < copied)
            continue;
        out.append(subject.substr(copied, match.start - copied));
        for (const ReplacementPiece& piece : pieces) {
            if (!piece.is_group)
                out.append(piece.literal);
            else if (piece.group >= 0)
                out.append(match.group(subject, static_cast<std::size_t>(piece.group)));
        }
        copied = match.end;
    }
    out.append(subject.substr(copied));
    return out;
}

} // namespace scribolant
