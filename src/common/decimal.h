#pragma once
// Unsigned decimal numbers as the child programs, pid files and environment
// variables write them: one optional leading "+", then digits only, no
// blanks, no overflow.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace scribolant {

inline std::optional<std::uint32_t> parse_decimal_u32(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Digits only, as a request header gives a length or an offset: no sign, no
// blanks, no overflow.
inline std::optional<std::uint64_t> parse_digits_u64(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace scribolant
