/*
 * Loads and saves the account list as one protected file and answers lookups in it by address. A
 * load goes from auth_store_path through the protected store to read_credential_store, and a save
 * takes the reverse way through write_credential_store; nothing is cached between calls. Loading
 * and saving take no lock themselves, so a caller that changes the list must hold
 * auth_store_lock() from load to save, or another writer's change can be lost. The _for_user
 * variants differ only in their error text.
 */
#include "auth/credential_store.h"

#include "auth/session_files.h"
#include "common/diag.h"
#include "platform/folders.h"
#include "platform/protected_store.h"

#include <optional>

namespace fs = std::filesystem;

namespace scribolant::auth {

namespace {

json::Read<StoredUser> read_stored_user(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct StoredUser",
                                         {"email", "pass_hash", "created_at", "updated_at",
                                          "password_verified_once"}));
    StoredUser user;
    user.email = TRY(json::read_string(*TRY(record.required("email"))));
    user.pass_hash = TRY(json::read_string(*TRY(record.required("pass_hash"))));
    user.created_at = TRY(json::read_i64(*TRY(record.required("created_at"))));
    user.updated_at = TRY(json::read_i64(*TRY(record.required("updated_at"))));
    // Stores written before the flag existed hold only proven passwords.
    user.password_verified_once = true;
    if (const json::Node* flag = record.optional_non_null("password_verified_once"))
        user.password_verified_once = TRY(json::read_bool(*flag));
    return user;
}

json::Value stored_user_value(const StoredUser& user)
{
    json::Value value = json::Value::object();
    value["email"] = user.email;
    value["pass_hash"] = user.pass_hash;
    value["created_at"] = user.created_at;
    value["updated_at"] = user.updated_at;
    value["password_verified_once"] = user.password_verified_once;
    return value;
}

// Holds the store lock for the whole lookup, because a load may rewrite an old file. The mutex is
// not recursive, so the caller must not hold it already. The match is returned as a copy, since
// the store ends with this function; no match is an empty optional, not an error.
template <typename Predicate>
Result<std::optional<StoredUser>, std::string> find_user(Predicate&& matches)
{
    std::lock_guard guard(auth_store_lock());
    CredentialStore store = TRY(load_credential_store());
    for (const StoredUser& user : store.users) {
        if (matches(user))
            return std::optional<StoredUser>(user);
    }
    return std::optional<StoredUser>{};
}

} // namespace

json::Read<CredentialStore> read_credential_store(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct CredentialStore", {"version", "users"}));
    CredentialStore store;
    // The version is kept and written back, but not compared with a known value here.
    store.version = TRY(json::read_u8(*TRY(record.required("version"))));
    const json::Node& users = *TRY(record.required("users"));
    if (!users.is_array())
        return Err(json::invalid_type(users, "a sequence"));
    // One unreadable user fails the whole store, so a later save cannot silently drop that
    // account.
    for (const json::Node& user : users.items())
        store.users.push_back(TRY(read_stored_user(user)));
    return store;
}

std::string write_credential_store(const CredentialStore& store)
{
    json::Value value = json::Value::object();
    value["version"] = store.version;
    json::Value users = json::Value::array();
    for (const StoredUser& user : store.users)
        users.push_back(stored_user_value(user));
    value["users"] = std::move(users);
    return json::write(value, json::Style::Pretty);
}

// The pointer aims into store.users, so adding or removing users can invalidate it. The comparison
// is exact, case included, and the first of two equal addresses wins.
StoredUser* find_stored_user(CredentialStore& store, std::string_view email)
{
    for (StoredUser& user : store.users)
        if (user.email == email)
            return &user;
    return nullptr;
}

// The first call creates the mutex, and C++ runs that initialisation once even when threads race
// for it.
std::mutex& auth_store_lock()
{
    // Never destroyed: a holder may run during static destruction.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Creates the folder as well as naming the file, so even a plain load can leave a new folder
// behind.
Result<fs::path, std::string> auth_store_path()
{
    fs::path folder = TRY(config_folder());
    auto made = platform::ensure_dir(folder);
    if (!made)
        return Err("Map aanmaken mislukt: " + made.error());
    return folder / auth_store_file;
}

Result<CredentialStore, std::string> load_credential_store()
{
    const fs::path path = TRY(auth_store_path());
    auto loaded = TRY(platform::dpapi_store_load<CredentialStore>(path, auth_store_label, read_credential_store));
    // An empty result without an error gives an empty store; nothing is written to disk for it.
    if (!loaded)
        return CredentialStore{};
    // A store still in the old format is sealed at once, during the load. If that write fails the
    // load fails too, although the users were already read.
    if (loaded->legacy) {
        auto sealed = platform::dpapi_store_save(path, auth_store_label, loaded->value,
                                                 [](const CredentialStore& store) -> Result<std::string, std::string> {
                                                     return write_credential_store(store);
                                                 });
        if (!sealed)
            return Err("Auth store migratie naar DPAPI mislukt: " + sealed.error());
        diag::out("[Auth] Migrated auth_store.json to DPAPI-encrypted format");
    }
    return std::move(loaded->value);
}

namespace {

std::string for_user(std::string error)
{
    return platform::protected_store_user_text("uw accountgegevens", auth_store_file, std::move(error));
}

} // namespace

Result<CredentialStore, std::string> load_credential_store_for_user()
{
    auto store = load_credential_store();
    if (!store)
        return Err(for_user(std::move(store).error()));
    return store;
}

Status<std::string> save_credential_store_for_user(const CredentialStore& store)
{
    auto saved = save_credential_store(store);
    if (!saved)
        return Err(for_user(std::move(saved).error()));
    return Ok{};
}

Status<std::string> save_credential_store(const CredentialStore& store)
{
    const fs::path path = TRY(auth_store_path());
    auto saved = platform::dpapi_store_save(path, auth_store_label, store,
                                            [](const CredentialStore& value) -> Result<std::string, std::string> {
                                                return write_credential_store(value);
                                            });
    if (!saved)
        return Err("Credential store opslaan mislukt: " + saved.error());
    return Ok{};
}

// A failed load is passed on as an error, so false means that the store was read and holds no such
// address.
Result<bool, std::string> auth_user_exists(std::string_view email)
{
    auto user = TRY(find_user([&](const StoredUser& candidate) { return candidate.email == email; }));
    return user.has_value();
}

Result<bool, std::string> auth_password_verified_once(std::string_view email)
{
    auto user = TRY(find_user([&](const StoredUser& candidate) { return candidate.email == email; }));
    // An unknown address gives false, the same answer as a known user whose password is not yet
    // verified; auth_user_exists tells the two apart.
    return user ? user->password_verified_once : false;
}

} // namespace scribolant::auth
