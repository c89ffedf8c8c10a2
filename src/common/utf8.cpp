/*
 * Decodes, encodes, trims, counts, classifies and case-maps UTF-8 text that may contain invalid
 * bytes. Reading rests on one decoder that reports a scalar, the bytes it used and whether they
 * were valid; writing scalars rests on one encoder that substitutes U+FFFD for what UTF-8 cannot
 * carry. Case mapping and NFC repair the text, pass it through ICU's UTF-16 strings and convert it
 * back. Trimming and prefix functions return views into the caller's bytes, which must outlive
 * them. An ICU error aborts the process.
 */
#include "common/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace scribolant::utf8 {

namespace {

constexpr char32_t replacement_char = 0xFFFD;

struct Step {
    char32_t value;    // the scalar, or U+FFFD when invalid
    std::size_t size;  // bytes consumed, at least one
    bool valid;
};

// Reads one scalar at `pos` (pos < text.size()). An invalid sequence is
// consumed as its maximal subpart: the lead byte plus every continuation byte
// that could still have led to a valid scalar, so "E2 82" at the end is one
// unit and "ED A0 80" (a surrogate) is three. Overlong forms and values above
// U+10FFFF are refused at the second byte.
Step step(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t needed = 0;
    // Bounds for the next continuation byte. Only the second byte of a sequence can have a
    // narrower range, set by the lead byte below.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;  // overlong below U+0800
        else if (lead == 0xED)
            upper = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;  // overlong below U+10000
        else if (lead == 0xF4)
            upper = 0x8F;  // above U+10FFFF
    } else {
        // Lone continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to FF
        // cannot begin a scalar, so one byte is consumed.
        return {replacement_char, 1, false};
    }

    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < needed; ++k, ++i) {
        // The byte that breaks a sequence is not consumed: for E2 82 41 the size is 2, and 41 is
        // then read as its own scalar. ED A0 80 fails at A0 with size 1, which makes three
        // separate units.
        if (i >= text.size())
            return {replacement_char, i - pos, false};
        const unsigned char b = byte(i);
        if (b < lower || b > upper)
            return {replacement_char, i - pos, false};
        // Later continuation bytes take the full range again; keeping the narrowed one would
        // refuse valid text such as E0 A0 80.
        lower = 0x80;
        upper = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, needed + 1, true};
}

[[noreturn]] void icu_failure(const char* what, UErrorCode status)
{
    std::fprintf(stderr, "fatal: ICU %s failed: %s\n", what, u_errorName(status));
    std::abort();
}

icu::UnicodeString to_icu_valid(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Invalid input is first repaired exactly as decode_lossy does, so every
// helper agrees on where the U+FFFD characters go.
icu::UnicodeString to_icu(std::string_view text)
{
    // Valid text skips the repaired copy at the price of one scan.
    if (is_valid(text))
        return to_icu_valid(text);
    return to_icu_valid(decode_lossy(text));
}

std::string from_icu(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full case mapping with the root locale: no Turkish or Lithuanian rules, the
// special casings (ß -> SS, İ -> i + U+0307) and final sigma applied.
std::string case_map(std::string_view text, CaseMapper mapper)
{
    const icu::UnicodeString source = to_icu(text);
    if (source.isEmpty())
        return {};
    // The mapped text can be longer than the source, so the spare 16 units are only a first guess.
    // Twenty ß need 40 units in upper case but get 36; ICU then reports the length it needs, and
    // the second attempt runs with exactly that.
    std::vector<UChar> buffer(static_cast<std::size_t>(source.length()) + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = mapper(buffer.data(), static_cast<int32_t>(buffer.size()), source.getBuffer(),
                                      source.length(), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            buffer.resize(static_cast<std::size_t>(length));
            continue;
        }
        // An exactly filled buffer has no room for a terminating zero, which ICU reports as a
        // warning, not a failure. The length is passed on explicitly, so no terminator is needed.
        if (U_FAILURE(status))
            icu_failure("case mapping", status);
        return from_icu(icu::UnicodeString(buffer.data(), length));
    }
    icu_failure("case mapping", U_BUFFER_OVERFLOW_ERROR);
}

} // namespace

bool is_valid(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII bytes are handled without a decoder call, which gives the same result faster.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Step s = step(bytes, pos);
        if (!s.valid)
            return false;
        pos += s.size;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes)
{
    std::string out;
    // This is a starting size, not a limit: one invalid byte grows to the three bytes of U+FFFD,
    // so 61 FF 62 becomes five bytes.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Step s = step(bytes, pos);
        if (s.valid)
            out.append(bytes.substr(pos, s.size));
        else
            append(out, replacement_char);
        pos += s.size;
    }
    return out;
}

std::string to_lower(std::string_view text) { return case_map(text, u_strToLower); }

std::string to_upper(std::string_view text) { return case_map(text, u_strToUpper); }

std::string nfc(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    // The normalizer is a shared instance owned by ICU and must not be deleted. The status is
    // checked before the pointer is used.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        icu_failure("NFC instance", status);
    const icu::UnicodeString source = to_icu(text);
    icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status))
        icu_failure("NFC normalisation", status);
    return from_icu(result);
}

std::string_view trim_start(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Step s = step(text, pos);
        // Invalid bytes count as content, so trimming stops at them and leaves them unchanged.
        if (!s.valid || !is_white_space(s.value))
            break;
        pos += s.size;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text)
{
    std::size_t end = text.size();
    while (end > 0) {
        // Walk back to the start of the last scalar (at most three
        // continuation bytes), then check that it really is one whole scalar.
        std::size_t begin = end - 1;
        while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        // For a trailing U+3000 (E3 80 80) the walk stops at E3 and the three bytes reach end
        // exactly, so they are dropped. With 20 80 it lands on the space, whose size 1 falls short
        // of end, so the stray byte and the space both stay.
        const Step s = step(text, begin);
        if (!s.valid || begin + s.size != end || !is_white_space(s.value))
            break;
        end = begin;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Each invalid unit counts as one, so the result equals the length of to_u32 for the same text.
std::size_t scalar_count(std::string_view text)
{
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : step(text, pos).size;
        ++count;
    }
    return count;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Goes by general category: ½ and Ⅷ count as numeric, while the ideograph 五 is a letter and does
// not. Ⅷ is alphabetic as well.
bool is_numeric(char32_t c)
{
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Titlecase letters such as U+01C5 are neither uppercase nor lowercase.
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

char32_t decode_at(std::string_view text, std::size_t& pos)
{
    // At the end pos stays put and the value looks like a real U+FFFD, so a loop has to test pos
    // against the size itself.
    if (pos >= text.size())
        return replacement_char;
    const Step s = step(text, pos);
    // After an invalid sequence pos moves by one byte, not by the whole unit: a truncated E2 82
    // gives two U+FFFD over two calls, where to_u32 gives one.
    pos += s.valid ? s.size : 1;
    return s.value;
}

std::u32string to_u32(std::string_view text)
{
    std::u32string out;
    // Every unit takes at least one byte, so the byte count is an upper bound and the loop never
    // reallocates.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Step s = step(text, pos);
        out.push_back(s.value);
        pos += s.size;
    }
    return out;
}

std::string from_u32(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        append(out, c);
    return out;
}

void append(std::string& out, char32_t c)
{
    // Surrogates and values beyond U+10FFFF are not scalars; UTF-8 cannot
    // carry them.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = replacement_char;
    // The ranges choose the shortest form, which is the only one the decoder accepts. U+20AC falls
    // in the three-byte range and becomes E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Cuts only between units, so a valid scalar is never split. A count beyond the end returns the
// whole text, and zero returns an empty view.
std::string_view take_scalars(std::string_view text, std::size_t count)
{
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n)
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : step(text, pos).size;
    return text.substr(0, pos);
}

} // namespace scribolant::utf8
