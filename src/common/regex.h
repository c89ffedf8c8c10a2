#pragma once
// Regular expressions over PCRE2 with UTF and UCP on (so \w, \d, \b and (?i)
// know Dutch letters) and JIT where the machine allows. Compile a pattern
// once, typically into a function-local static, and share it: matching is
// thread-safe (each call takes its own match data).

#include "common/result.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant {

struct RegexMatch {
    std::size_t start = 0;  // byte offsets into the subject
    std::size_t end = 0;
    // Capture groups, group 0 first; an unset group has start == npos.
    std::vector<std::pair<std::size_t, std::size_t>> groups;

    std::string_view group(std::string_view subject, std::size_t index) const;
    bool has_group(std::size_t index) const;
};

enum class RegexCase { Sensitive, Insensitive };

class Regex {
public:
    // The error text is PCRE2's message with the offset.
    static Result<Regex, std::string> compile(std::string_view pattern,
                                              RegexCase case_mode = RegexCase::Sensitive);
    // For patterns fixed in the source: aborts with the message when the
    // pattern does not compile (a programming error).
    static Regex must(std::string_view pattern, RegexCase case_mode = RegexCase::Sensitive);

    // A subject that is not valid UTF-8 matches nothing (repair it first with
    // utf8::decode_lossy). Each call checks the whole subject once, so scan
    // with find_all rather than a loop of find.
    bool is_match(std::string_view subject) const;
    // `start` is a byte offset; one inside a multi-byte scalar moves on to the
    // next scalar. Lookbehind and \b still see the text before `start`.
    std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
    // Non-overlapping matches from left to right; after an empty match the
    // search resumes one scalar further on.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Replaces every match of find_all; "$1" / "${1}" / "$name" / "${name}"
    // in the replacement refer to groups (an unset or unknown group inserts
    // nothing) and "$$" is a dollar sign; any other '$' is kept.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace scribolant
