/*
 * Keeps the word lists in one sealed JSON store and carries out the operations on it. The
 * commands, the prompt readers and the export go through with_store, which takes the lock, loads
 * the whole store and passes it to a callback; a callback that changes something saves the whole
 * store itself. word_lists_restore takes the lock on its own, because it may only write where no
 * store exists. Terms are cleaned when a list is saved or updated, while duplicates across lists
 * are removed when the active terms are read.
 */
#include "summarization/word_lists/word_lists.h"

#include "common/crypto.h"
#include "common/diag.h"
#include "common/rfc3339.h"
#include "common/utf8.h"
#include "platform/folders.h"
#include "platform/protected_store.h"

#include <fmt/format.h>

#include <type_traits>
#include <unordered_set>

namespace fs = std::filesystem;

namespace scribolant::summarization {

namespace {

constexpr std::string_view store_file = "word_lists.json";
constexpr std::string_view word_lists_what = "uw woordenlijsten";
constexpr std::string_view lock_file = "word_lists.lock";

std::string not_found_text(std::string_view id) { return fmt::format("Woordenlijst met id '{}' niet gevonden", id); }

// Creates the folder as well, since the lock file needs a place even before the first store is
// written.
Result<fs::path, std::string> word_lists_folder()
{
    const fs::path folder = platform::config_dir();
    if (folder.empty())
        return Err_text("Kan configuratiemap niet vinden");
    if (auto made = platform::ensure_dir(folder); !made)
        return Err("Map aanmaken mislukt: " + made.error());
    return folder;
}

// All fields but source_filename are required, and the first one that is missing or of the wrong
// type ends the read.
json::Read<WordList> read_word_list(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct WordList",
                                         {"id", "name", "terms", "active", "created_at", "updated_at", "source_filename"}));
    WordList list;
    list.id = TRY(json::read_string(*TRY(record.required("id"))));
    list.name = TRY(json::read_string(*TRY(record.required("name"))));
    list.terms = TRY(json::read_string_list(*TRY(record.required("terms"))));
    list.active = TRY(json::read_bool(*TRY(record.required("active"))));
    list.created_at = TRY(json::read_string(*TRY(record.required("created_at"))));
    list.updated_at = TRY(json::read_string(*TRY(record.required("updated_at"))));
    // An absent key and a null both leave source_filename empty, which fits the null that
    // word_list_value writes for it.
    if (const json::Node* source = record.optional_non_null("source_filename"))
        list.source_filename = TRY(json::read_string(*source));
    return list;
}


// Runs `change(store, path)` on the loaded store while the lock is held.
template <typename F>
auto with_store(F&& change) -> std::invoke_result_t<F, WordListStore&, const fs::path&>
{
    const fs::path path = TRY(word_lists_path());
    // Taken before the load and, as a local, held until `change` has returned, so no other
    // operation comes between load and save. `change` must not start another store operation
    // itself, because that would ask for this lock again.
    auto lock = TRY(word_lists_lock());
    WordListStore store = TRY(word_lists_load(path));
    // Nothing is saved here, and `store` ends with this call. `change` must save what it altered
    // and return values, not references into the store.
    return change(store, path);
}

// Both callers run this before they take the lock, so unusable input is refused without touching
// the store. The terms are judged after cleaning: a list of only blank terms is not empty, but
// nothing of it is left, and it is refused.
Result<std::pair<std::string, std::vector<std::string>>, std::string> checked_list(std::string_view name,
                                                                                    const std::vector<std::string>& terms)
{
    std::string trimmed(utf8::trim(name));
    if (trimmed.empty())
        return Err_text("Naam mag niet leeg zijn");
    std::vector<std::string> cleaned = clean_word_list_terms(terms);
    if (cleaned.empty())
        return Err_text("Woordenlijst bevat geen geldige termen");
    return std::pair{std::move(trimmed), std::move(cleaned)};
}

} // namespace

json::Read<WordListStore> read_word_list_store(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct WordListStore", {"version", "lists"}));
    WordListStore store;
    store.version = TRY(json::read_u32(*TRY(record.required("version"))));
    store.lists = TRY(json::read_list<WordList>(*TRY(record.required("lists")), read_word_list));
    return store;
}

json::Value word_list_value(const WordList& list)
{
    json::Value value = json::Value::object();
    value["id"] = list.id;
    value["name"] = list.name;
    value["terms"] = list.terms;
    value["active"] = list.active;
    value["created_at"] = list.created_at;
    value["updated_at"] = list.updated_at;
    value["source_filename"] = list.source_filename ? json::Value(*list.source_filename) : json::Value();
    return value;
}

// This text is what gets sealed on disk and also what export_word_lists hands out;
// read_word_list_store reads it back.
std::string serialize_word_list_store(const WordListStore& store)
{
    json::Value value = json::Value::object();
    value["version"] = store.version;
    json::Value lists = json::Value::array();
    for (const WordList& list : store.lists)
        lists.push_back(word_list_value(list));
    value["lists"] = std::move(lists);
    return json::write(value, json::Style::Pretty);
}

std::vector<std::string> clean_word_list_terms(const std::vector<std::string>& terms)
{
    std::vector<std::string> kept;
    std::unordered_set<std::string> keys;
    for (const std::string& term : terms) {
        const std::string_view trimmed = utf8::trim(term);
        if (trimmed.empty())
            continue;
        // Composing comes before the cut, so a letter with a combining accent that becomes one
        // character counts as one of the 100, not two.
        std::string normal = utf8::nfc(trimmed);
        normal = std::string(utf8::take_scalars(normal, max_word_list_term_chars));
        // The key is made after the cut, so terms that differ only beyond character 100 count as
        // the same. Of "Ibuprofen" and "ibuprofen", whichever comes first keeps its spelling.
        if (!keys.insert(utf8::to_lower(normal)).second)
            continue;
        kept.push_back(std::move(normal));
        // Counts kept terms, so blanks and duplicates in the input use up none of the 500 places.
        if (kept.size() == max_word_list_terms)
            break;
    }
    return kept;
}


Result<fs::path, std::string> word_lists_path() { return TRY(word_lists_folder()) / store_file; }

// The lock is on a file of its own, not on the store file. The caller must keep the returned
// object until its work on the store is done.
Result<platform::FileLock, std::string> word_lists_lock()
{
    const fs::path folder = TRY(word_lists_folder());
    auto lock = platform::FileLock::acquire(folder / lock_file, platform::LockMode::Exclusive);
    if (!lock) {
        const auto& failure = lock.error();
        return Err((failure.stage == platform::FileLock::Stage::Open ? "Lock file openen mislukt: "
                                                                              : "Lock verkrijgen mislukt: ") +
                   platform::system_error_text(failure.error));
    }
    return std::move(lock).value();
}

// A load can also write: a store in the legacy form is sealed and saved at once, so the caller
// must hold the lock here too. If that save fails the load fails, even though the lists had been
// read.
Result<WordListStore, std::string> word_lists_load(const fs::path& path)
{
    auto read = platform::dpapi_store_load<WordListStore>(path, word_lists_label, read_word_list_store);
    if (!read)
        return Err(platform::protected_store_user_text(word_lists_what, path, std::move(read).error()));
    auto& loaded = *read;
    // No store yet counts as an empty one with version 1; nothing is written for it.
    if (!loaded)
        return WordListStore{};
    if (loaded->legacy) {
        auto sealed = platform::dpapi_store_save(path, word_lists_label, loaded->value,
                                                 [](const WordListStore& store) -> Result<std::string, std::string> {
                                                     return serialize_word_list_store(store);
                                                 });
        if (!sealed)
            return Err("Woordenlijst store migratie naar DPAPI mislukt: " +
                       platform::protected_store_user_text(word_lists_what, path, std::move(sealed).error()));
        diag::out("[WordLists] Migrated word_lists.json to DPAPI-encrypted format");
    }
    return std::move(loaded->value);
}

// Writes the whole store, not a single change. `store` must therefore come from a load under the
// same lock, or replace no store at all as in word_lists_restore; otherwise lists saved in between
// would be lost.
Status<std::string> word_lists_save(const WordListStore& store, const fs::path& path)
{
    auto saved = platform::dpapi_store_save(path, word_lists_label, store,
                                            [](const WordListStore& value) -> Result<std::string, std::string> {
                                                return serialize_word_list_store(value);
                                            });
    if (!saved)
        return Err("Woordenlijst store opslaan mislukt: " +
                   platform::protected_store_user_text(word_lists_what, path, std::move(saved).error()));
    return Ok{};
}

Result<std::vector<WordList>, std::string> get_word_lists()
{
    return with_store([](WordListStore& store, const fs::path&) -> Result<std::vector<WordList>, std::string> {
        // The loaded store belongs to this call alone, so its lists can be moved out.
        return std::move(store.lists);
    });
}

Result<WordList, std::string> save_word_list(std::string_view name, const std::vector<std::string>& terms,
                                             std::optional<std::string> source_filename, const Clock& clock)
{
    auto [trimmed, cleaned] = TRY(checked_list(name, terms));
    // One clock reading serves both time fields, so a new list starts with created_at equal to
    // updated_at.
    const std::string now = rfc3339_utc(clock());
    // Filled by position, so this must follow the field order of WordList. The `true` makes a new
    // list active.
    WordList list{crypto::random_uuid_v4(), std::move(trimmed), std::move(cleaned), true, now, now, std::move(source_filename)};
    return with_store([&](WordListStore& store, const fs::path& path) -> Result<WordList, std::string> {
        // Copied, not moved, because `list` is also the result.
        store.lists.push_back(list);
        TRY(word_lists_save(store, path));
        return list;
    });
}

// Replaces the name and the terms and renews updated_at; the id, created_at, the active flag and
// source_filename stay as they were.
Result<WordList, std::string> update_word_list(std::string_view id, std::string_view name,
                                               const std::vector<std::string>& terms, const Clock& clock)
{
    auto [trimmed, cleaned] = TRY(checked_list(name, terms));
    return with_store([&](WordListStore& store, const fs::path& path) -> Result<WordList, std::string> {
        for (WordList& list : store.lists) {
            if (list.id != id)
                continue;
            // Both values can be moved because this branch leaves the callback whether or not the
            // save succeeds, so no later list can need them.
            list.name = std::move(trimmed);
            list.terms = std::move(cleaned);
            list.updated_at = rfc3339_utc(clock());
            TRY(word_lists_save(store, path));
            return list;
        }
        return Err(not_found_text(id));
    });
}

Status<std::string> delete_word_list(std::string_view id)
{
    return with_store([&](WordListStore& store, const fs::path& path) -> Status<std::string> {
        // An unknown id erases nothing, and the store is then not written.
        if (std::erase_if(store.lists, [&](const WordList& list) { return list.id == id; }) == 0)
            return Err(not_found_text(id));
        return word_lists_save(store, path);
    });
}

Status<std::string> toggle_word_list_active(std::string_view id, bool active, const Clock& clock)
{
    return with_store([&](WordListStore& store, const fs::path& path) -> Status<std::string> {
        for (WordList& list : store.lists) {
            if (list.id != id)
                continue;
            list.active = active;
            // Renewed even when the list already had this state.
            list.updated_at = rfc3339_utc(clock());
            return word_lists_save(store, path);
        }
        return Err(not_found_text(id));
    });
}

// Each list is already free of duplicates when saved, but two lists may share a term: "MRI" in the
// first and "mri" and "CT" in the second give "MRI" and "CT".
Result<std::vector<std::string>, std::string> active_word_list_terms(std::size_t cap)
{
    return with_store([&](WordListStore& store, const fs::path&) -> Result<std::vector<std::string>, std::string> {
        std::vector<std::string> terms;
        std::unordered_set<std::string> keys;
        for (const WordList& list : store.lists) {
            if (!list.active)
                continue;
            for (const std::string& term : list.terms) {
                // Tested before each term, so a cap of 0 gives an empty result. Returning ends
                // both loops at once.
                if (terms.size() >= cap)
                    return terms;
                if (keys.insert(utf8::to_lower(term)).second)
                    terms.push_back(term);
            }
        }
        return terms;
    });
}

Result<std::string, std::string> word_list_prompt_terms(std::size_t budget)
{
    const std::vector<std::string> terms = TRY(active_word_list_terms(max_word_list_terms));
    std::string line;
    for (const std::string& term : terms) {
        // The blank counts too. With a budget of 10, "Jansen" takes 6 and "MRI" adds 1 + 3, which
        // makes exactly 10 and fits; a following "CT" would make 13.
        const std::size_t added = term.size() + (line.empty() ? 0 : 1);
        // Stops at the first term that does not fit instead of trying shorter ones after it, so
        // earlier lists and terms take precedence. If the first term is too long, the line stays
        // empty.
        if (line.size() + added > budget)
            break;
        line += (line.empty() ? "" : " ") + term;
    }
    return line;
}

// Gives the readable JSON, not the sealed form on disk; word_lists_restore accepts the same text.
Result<std::string, std::string> export_word_lists()
{
    return with_store([](WordListStore& store, const fs::path&) -> Result<std::string, std::string> {
        return serialize_word_list_store(store);
    });
}

Result<bool, std::string> word_lists_restore(std::string_view bytes)
{
    // The backup is read in full before the folder or the lock is touched, so a damaged one is an
    // error even when a store already exists.
    auto node = json::parse(bytes);
    if (!node)
        return Err("Woordenlijsten herstellen mislukt: " + node.error().text());
    auto restored = read_word_list_store(*node);
    if (!restored)
        return Err("Woordenlijsten herstellen mislukt: " + restored.error().text());
    const fs::path path = TRY(word_lists_path());
    // The test for an existing store and the save share this lock, so no other operation can
    // create a store between them.
    auto lock = TRY(word_lists_lock());
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone also counts as
    // present. A .tmp file beside the store stops the restore as well.
    if (fs::exists(fs::symlink_status(path, ec)) || fs::exists(fs::symlink_status(path.string() + ".tmp", ec)))
        return false;
    TRY(word_lists_save(*restored, path));
    return true;
}

} // namespace scribolant::summarization
