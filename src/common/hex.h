#pragma once
// One hexadecimal digit's value, for decoders that must not pull in more
// than a header (the JSON reader, percent-decoding of paths).

namespace scribolant {

// 0-15 for 0-9, a-f and A-F; -1 for any other character.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace scribolant
