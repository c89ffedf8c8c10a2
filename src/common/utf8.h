#pragma once
// Unicode helpers over ICU for the rules that Dutch text needs: full
// lower-casing, NFC, White_Space trimming, character classes and counts of
// Unicode scalar values. All text is UTF-8 in std::string.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribolant::utf8 {

bool is_valid(std::string_view bytes);

// Every invalid sequence becomes U+FFFD, one per maximal invalid subpart (the
// W3C/WHATWG rule), valid text passes unchanged.
std::string decode_lossy(std::string_view bytes);

// Full Unicode case mapping, language-neutral ("ß" upper-cases to "SS",
// final sigma is honoured). These and nfc() first repair invalid input as
// decode_lossy does.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Removes characters with the Unicode White_Space property from the ends
// (U+00A0 and U+3000 go, U+200B stays); an invalid byte stops the trimming.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of Unicode scalar values (code points) in valid UTF-8; in invalid
// text each maximal invalid subpart counts as one.
std::size_t scalar_count(std::string_view text);

// Code point classes (Unicode properties, as ICU reports them).
bool is_white_space(char32_t c);   // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // is_alphabetic || is_numeric
bool is_uppercase(char32_t c);     // Uppercase
bool is_lowercase(char32_t c);     // Lowercase

// Decoding and encoding of single code points. decode_at reads the scalar at
// `pos`, returns it and advances `pos`; invalid bytes yield U+FFFD and advance
// by one byte.
char32_t decode_at(std::string_view text, std::size_t& pos);
std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);
void append(std::string& out, char32_t c);

// The first `count` scalar values of the text (all of it when shorter).
std::string_view take_scalars(std::string_view text, std::size_t count);

} // namespace scribolant::utf8
