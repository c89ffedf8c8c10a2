#pragma once
// Terms from a file the user picked: a .txt with one term per line, or a
// .docx / .odt document with one term per paragraph, cleaned by the word-list
// term rules. Only reads: no store and no lock are touched.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct zip;

namespace pugi {
class xml_node;
}

namespace scribolant::summarization {

// Largest file or archive entry read, in bytes (10 MiB).
inline constexpr std::uint64_t word_list_import_limit = 10485760;

// Only regular files are read (a FIFO or a folder fails at once).
Result<std::vector<std::string>, std::string> import_word_list_file(const std::filesystem::path& path);

// The entry as UTF-8 text, never more than its declared size nor the limit.
Result<std::string, std::string> read_zip_entry_limited(zip* archive, const std::string& name);

// All text below the element, to any depth.
std::string element_text(const pugi::xml_node& element);

} // namespace scribolant::summarization
