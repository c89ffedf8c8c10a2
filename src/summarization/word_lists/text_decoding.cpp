/*
 * Converts the raw bytes of a text file to UTF-8. decode_text_file picks the decoder by testing
 * for valid UTF-8 first and byte-order marks next, with windows-1252 as the last resort.
 */
#include "summarization/word_lists/text_decoding.h"

#include "common/utf8.h"

#include <cstdint>
#include <optional>

namespace scribolant::summarization {

namespace {

constexpr char32_t replacement = 0xFFFD;

// windows-1252 bytes 0x80..0x9F; the five bytes it leaves unassigned map to
// the C1 controls of the same value, as the WHATWG index does.
constexpr char32_t windows_1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

} // namespace

std::string decode_utf16(std::string_view bytes, Utf16Order order)
{
    std::string out;
    // A high surrogate waits here until the next unit shows whether it completes a pair.
    std::optional<char16_t> lead;
    std::size_t i = 0;
    // Stops before an odd last byte, which is dealt with after the loop.
    for (; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        const char16_t unit = order == Utf16Order::Little ? static_cast<char16_t>(a | b << 8)
                                                          : static_cast<char16_t>(b | a << 8);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
                utf8::append(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // The stranded lead costs one replacement, then the current unit is judged afresh:
            // D83D 0041 gives U+FFFD and "A".
            utf8::append(out, replacement);
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            utf8::append(out, replacement);
        else
            utf8::append(out, unit);
    }
    // A waiting lead and a stray byte together still give a single replacement.
    if (lead || i < bytes.size())
        utf8::append(out, replacement);
    return out;
}

std::string decode_windows_1252(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // ASCII is copied, 0x80 to 0x9F goes through the table, and higher bytes equal their code
        // point: E9 becomes U+00E9.
        if (byte < 0x80)
            out += c;
        else if (byte < 0xA0)
            utf8::append(out, windows_1252_high[byte - 0x80]);
        else
            utf8::append(out, byte);
    }
    return out;
}

std::string decode_text_file(std::string_view bytes)
{
    // Can come first because FF and FE never occur in valid UTF-8, so no marked UTF-16 file is
    // caught here.
    if (utf8::is_valid(bytes))
        return std::string(bytes);
    // Reached only when something in the file is malformed; the mark is dropped here, unlike in
    // the valid case.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return utf8::decode_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"))
        return decode_utf16(bytes.substr(2), Utf16Order::Little);
    if (bytes.starts_with("\xFE\xFF"))
        return decode_utf16(bytes.substr(2), Utf16Order::Big);
    return decode_windows_1252(bytes);
}

} // namespace scribolant::summarization
