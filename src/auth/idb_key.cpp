/*
 * Keeps the page's storage key in a sealed JSON record and gives it back as Base64. Both
 * directions pass the sign-in gate before they touch the file. Storing decodes the given text,
 * encodes the bytes again and saves them as version 1; loading opens the record, checks its
 * version and key length, and returns the stored text. The decoded bytes serve only these checks
 * and the new encoding, and are wiped right after.
 */
#include "auth/idb_key.h"

#include "auth/detail/files.h"
#include "auth/session_files.h"
#include "common/crypto.h"
#include "common/diag.h"
#include "platform/folders.h"
#include "platform/protected_store.h"

namespace fs = std::filesystem;

namespace scribolant::auth {

namespace {

// The key of the meetings the page stores, as its owner knows it.
constexpr std::string_view idb_key_what = "de sleutel van uw opgeslagen vergaderingen";

Result<std::string, std::string> wrapped_key_document(const WrappedKey& key) { return write_wrapped_key(key); }

Status<std::string> save_wrapped_key(const fs::path& path, const WrappedKey& key)
{
    return platform::dpapi_store_save(path, idb_key_label, key, wrapped_key_document);
}

// Checks the stored record; gives its text as stored.
Result<std::string, std::string> load_idb_key(const fs::path& path)
{
    auto loaded = platform::dpapi_store_load<WrappedKey>(path, idb_key_label, read_wrapped_key);
    if (!loaded)
        return Err("IDB-sleutel laden mislukt: " +
                   platform::protected_store_user_text(idb_key_what, path, std::move(loaded).error()));
    // Two layers: the result above says whether loading worked, this one whether there was a
    // record at all.
    if (!*loaded)
        return Err_text("IDB-sleutel bestaat niet");
    // A reference into loaded, which must therefore stay alive and unchanged until the text is
    // copied out by the return.
    const WrappedKey& key = (*loaded)->value;
    // Comes before the decoding, so a record of another version is reported by its number and its
    // key text is not interpreted.
    if (key.v != 1)
        return Err("IDB-sleutel heeft onbekende versie: " + std::to_string(key.v));
    // Decoded only to prove that the text holds exactly 32 bytes; the caller gets the text, not
    // these bytes.
    std::string bytes = TRY(decode_idb_key(key.key_b64));
    detail::wipe(bytes);

    // A plain file would leave the page's key readable by anyone who can
    // read the folder: seal it at once. Failing that, the key is still
    // handed out, so the page is not locked out of its data.
    if ((*loaded)->legacy) {
        auto sealed = save_wrapped_key(path, key);
        if (sealed)
            diag::out("[Auth] Migrated idb_key.dpapi to DPAPI-encrypted format");
        else
            diag::err("[Auth] IDB-sleutel migratie naar DPAPI mislukt: " + sealed.error());
    }
    return key.key_b64;
}

} // namespace

json::Read<WrappedKey> read_wrapped_key(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct WrappedKey", {"v", "key_b64"}));
    WrappedKey key;
    key.v = TRY(json::read_u8(*TRY(record.required("v"))));
    key.key_b64 = TRY(json::read_string(*TRY(record.required("key_b64"))));
    return key;
}

std::string write_wrapped_key(const WrappedKey& key)
{
    json::Value value = json::Value::object();
    value["v"] = key.v;
    value["key_b64"] = key.key_b64;
    return json::write(value, json::Style::Pretty);
}

Result<fs::path, std::string> idb_key_path()
{
    const fs::path folder = TRY(config_folder());
    auto made = platform::ensure_dir(folder);
    if (!made)
        return Err("Configuratiemap aanmaken mislukt: " + made.error());
    return folder / idb_key_file;
}

Result<std::string, std::string> decode_idb_key(std::string_view base64)
{
    auto bytes = crypto::base64_decode(base64);
    if (!bytes)
        return Err("IDB-sleutel base64-decode mislukt: " + bytes.error());
    if (bytes->size() != idb_key_bytes) {
        // Read before the wipe, which also empties the string: the message would otherwise report
        // 0 bytes.
        const std::size_t length = bytes->size();
        detail::wipe(*bytes);
        return Err("IDB-sleutel heeft onjuiste lengte: " + std::to_string(length) + " bytes (verwacht 32)");
    }
    return std::move(bytes).value();
}

Result<std::string, std::string> get_idb_key(AuthState& state)
{
    TRY(require_auth_text(state));
    const fs::path path = TRY(idb_key_path());
    return load_idb_key(path);
}

Status<std::string> store_idb_key(std::string_view base64, AuthState& state)
{
    TRY(require_auth_text(state));
    std::string bytes = TRY(decode_idb_key(base64));
    auto path = idb_key_path();
    // Tested by hand because TRY would return at once and skip the wipe, leaving the raw key
    // behind in memory.
    if (!path) {
        detail::wipe(bytes);
        return Err(path.error());
    }
    // Encoded from the checked bytes and not copied from the argument, so the record holds the
    // encoder's own form: 32 bytes give 44 characters.
    WrappedKey key{1, crypto::base64_encode(bytes)};
    detail::wipe(bytes);
    auto saved = save_wrapped_key(*path, key);
    if (!saved)
        return Err("IDB-sleutel opslaan mislukt: " +
                   platform::protected_store_user_text(idb_key_what, *path, std::move(saved).error()));
    return Ok{};
}

} // namespace scribolant::auth
