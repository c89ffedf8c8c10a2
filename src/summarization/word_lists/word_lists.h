#pragma once
// The user's word lists: named lists of terms (names, jargon, abbreviations)
// that the speech recogniser and the minutes prompts get, so that those words
// come out spelled as the user spells them.
//
// One store per user: word_lists.json in the configuration folder, sealed by
// the protected store. Every read and write holds the exclusive lock on
// word_lists.lock, which orders threads and running instances alike; a
// waiting operation blocks without a time limit. Nothing is cached.

#include "common/json/json.h"
#include "common/result.h"
#include "platform/file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

struct WordList {
    std::string id;  // random UUID v4, lower case
    std::string name;
    std::vector<std::string> terms;
    bool active = true;
    std::string created_at;  // RFC 3339, offset "+00:00"
    std::string updated_at;
    std::optional<std::string> source_filename;
    bool operator==(const WordList&) const = default;
};

struct WordListStore {
    std::uint32_t version = 1;
    std::vector<WordList> lists;
    bool operator==(const WordListStore&) const = default;
};

inline constexpr std::string_view word_lists_label = "pelorwind-lemmabox-a-v1";
inline constexpr std::size_t max_word_list_terms = 500;
inline constexpr std::size_t max_word_list_term_chars = 100;

// ---- records ------------------------------------------------------------
json::Read<WordListStore> read_word_list_store(const json::Node& node);
json::Value word_list_value(const WordList& list);  // snake_case keys, null source
std::string serialize_word_list_store(const WordListStore& store);  // pretty

// Trimmed, NFC, at most 100 characters, first spelling of each lower-case
// form, at most 500 terms.
std::vector<std::string> clean_word_list_terms(const std::vector<std::string>& terms);

// ---- store operations ---------------------------------------------------
Result<std::filesystem::path, std::string> word_lists_path();  // creates the folder
Result<platform::FileLock, std::string> word_lists_lock();
Result<WordListStore, std::string> word_lists_load(const std::filesystem::path& path);
Status<std::string> word_lists_save(const WordListStore& store, const std::filesystem::path& path);

// ---- the page's commands (the caller checks the sign-in first) ----------
using Clock = std::function<std::chrono::system_clock::time_point()>;

Result<std::vector<WordList>, std::string> get_word_lists();
Result<WordList, std::string> save_word_list(std::string_view name, const std::vector<std::string>& terms,
                                             std::optional<std::string> source_filename, const Clock& clock);
Result<WordList, std::string> update_word_list(std::string_view id, std::string_view name,
                                               const std::vector<std::string>& terms, const Clock& clock);
Status<std::string> delete_word_list(std::string_view id);
Status<std::string> toggle_word_list_active(std::string_view id, bool active, const Clock& clock);

// ---- readers for prompts and backups ------------------------------------
// Active terms in stored order, each lower-case form once, at most `cap`.
Result<std::vector<std::string>, std::string> active_word_list_terms(std::size_t cap);
// Active terms joined by blanks, stopping before the line would pass `budget` bytes.
Result<std::string, std::string> word_list_prompt_terms(std::size_t budget);
// The store's plain JSON text (an empty store when none exists).
Result<std::string, std::string> export_word_lists();
// Puts a backup's word_lists.json back, sealed and under the lock, only when
// no store exists; false when one did (it is kept).
Result<bool, std::string> word_lists_restore(std::string_view bytes);

} // namespace scribolant::summarization
