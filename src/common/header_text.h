#pragma once
// Raw-body commands take their parameters from request headers. A header's
// value counts as text only when every byte is a tab or lies in 32-126;
// anything else is treated as if the header were missing.

#include <string_view>

namespace scribolant {

inline bool is_visible_header_value(std::string_view value)
{
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126))
            return false;
    }
    return true;
}

} // namespace scribolant
