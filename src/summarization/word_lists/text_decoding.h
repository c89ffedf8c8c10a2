#pragma once
// Text decoders for imported word-list files: UTF-16 and windows-1252 as
// the WHATWG Encoding Standard defines them. Decoding never fails: malformed
// input becomes U+FFFD.

#include <string>
#include <string_view>

namespace scribolant::summarization {

enum class Utf16Order { Little, Big };

std::string decode_utf16(std::string_view bytes, Utf16Order order);
std::string decode_windows_1252(std::string_view bytes);

// A .txt file: valid UTF-8 as it is (a byte-order mark kept); otherwise by
// its first bytes: UTF-8 after EF BB BF, UTF-16LE after FF FE, UTF-16BE after
// FE FF, else windows-1252.
std::string decode_text_file(std::string_view bytes);

} // namespace scribolant::summarization
