#pragma once
// Plain substring replacement for the date vocabulary's normalisations
// ("é" → "e", "a.s." → " aanstaande "). Internal to deadline_resolve.

#include <string>
#include <string_view>

namespace scribolant::summarization::detail {

// Every occurrence of `from`, left to right; replacements are not searched again.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace scribolant::summarization::detail
