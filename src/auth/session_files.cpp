/*
 * Writes, reads, checks and removes the sealed files behind a persistent login. At sign-in a fresh
 * session id is tagged with the installation's key, and the id goes both into the token record and
 * into the verify file. At start-up the caller reads the record and the verify text, compares the
 * two ids and then has the tag recomputed. The key file is made on first need and outlives each
 * login, since a new key would invalidate the stored tag. Unusable token and verify files are
 * removed as they are read.
 */
#include "auth/session_files.h"

#include "atomic_file/atomic_file.h"
#include "auth/detail/files.h"
#include "common/crypto.h"
#include "common/diag.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/protected_store.h"

#include <exception>

namespace fs = std::filesystem;

namespace scribolant::auth {

namespace {

constexpr std::size_t session_id_bytes = 16;
constexpr std::size_t hmac_key_bytes = 32;

std::string os_text(const std::error_code& error) { return platform::system_error_text(error); }

Status<std::string> write_session_files(std::string_view email, const fs::path& folder,
                                        const AuthEnvironment& env)
{
    // 16 random bytes become 32 hex characters, a new id for each stored login.
    auto random = env.random(session_id_bytes);
    if (!random)
        return Err("RNG-fout bij session-id: " + random.error());
    const std::string session_id = crypto::to_hex(*random);

    // Needs the key, so on a first sign-in this also creates the folder and the key file, before
    // the token itself is written.
    std::string tag = TRY(session_hmac_tag(email, session_id, folder, env));

    const std::int64_t now = TRY(unix_seconds(env));
    // With now at 1700000000 the login expires at 1702592000.
    SessionTokenData data{std::string(email), now, now + persistent_login_seconds, session_id, std::move(tag)};

    std::string text;
    // The JSON writer reports trouble by throwing; the exception is turned into an error text
    // here, so it does not travel up through the sign-in.
    try {
        text = write_session_token_data(data);
    } catch (const std::exception& error) {
        return Err(std::string("Session token serialisatie mislukt: ") + error.what());
    }

    std::string blob = TRY(session_protect(text, session_token_label));

    auto made = platform::ensure_dir(folder);
    if (!made)
        return Err("App data map aanmaken mislukt: " + made.error());

    auto written = atomic_file::atomic_write(folder / session_token_file, blob);
    if (!written)
        return Err("Session token schrijven mislukt: " + written.error());

    // Written last. If this fails, the new token has no matching verify file, and the next start
    // rejects it instead of restoring it.
    return write_session_verify(session_id, folder);
}

// The key as stored, or a new one made and stored now.
Result<std::string, std::string> load_or_create_hmac_key(const fs::path& folder, const AuthEnvironment& env)
{
    const fs::path path = folder / session_hmac_key_file;
    // A key file that exists but cannot be read or unsealed is an error, not a reason to make a
    // new key: replacing it would break the tag of a login that is still stored.
    if (detail::attributes_readable(path)) {
        auto blob = platform::read_whole_file(path);
        if (!blob)
            return Err("HMAC key lezen mislukt: " + os_text(blob.error()));
        return session_unprotect(*blob, session_hmac_key_label);
    }

    auto made = platform::ensure_dir(folder);
    if (!made)
        return Err("App data map aanmaken mislukt: " + made.error());
    auto key = env.random(hmac_key_bytes);
    if (!key)
        return Err("RNG-fout bij HMAC-sleutel: " + key.error());
    auto blob = session_protect(*key, session_hmac_key_label);
    if (!blob) {
        // The plain key is cleared on the failure paths too, because no caller receives it there.
        detail::wipe(*key);
        return Err(blob.error());
    }
    auto written = atomic_file::atomic_write(path, *blob);
    if (!written) {
        detail::wipe(*key);
        return Err("HMAC key opslaan mislukt: " + written.error());
    }
    // Handed out only after the file is written, so a tag is never made with a key that the next
    // start could not find.
    return std::move(key).value();
}

} // namespace

json::Read<SessionTokenData> read_session_token_data(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct SessionTokenData",
                                         {"email", "created_at", "expires_at", "session_id", "hmac_tag"}));
    SessionTokenData data;
    data.email = TRY(json::read_string(*TRY(record.required("email"))));
    data.created_at = TRY(json::read_i64(*TRY(record.required("created_at"))));
    data.expires_at = TRY(json::read_i64(*TRY(record.required("expires_at"))));
    // A missing or null id or tag still gives a readable record; refusing such a login is left to
    // the later checks, which log their own reason.
    if (const json::Node* id = record.optional_non_null("session_id"))
        data.session_id = TRY(json::read_string(*id));
    if (const json::Node* tag = record.optional_non_null("hmac_tag"))
        data.hmac_tag = TRY(json::read_string(*tag));
    return data;
}

std::string write_session_token_data(const SessionTokenData& data)
{
    json::Value value = json::Value::object();
    value["email"] = data.email;
    value["created_at"] = data.created_at;
    value["expires_at"] = data.expires_at;
    // Absent values are left out rather than written as null; the reader treats both alike.
    if (data.session_id)
        value["session_id"] = *data.session_id;
    if (data.hmac_tag)
        value["hmac_tag"] = *data.hmac_tag;
    return json::write(value, json::Style::Compact);
}

Result<fs::path, std::string> config_folder()
{
    fs::path folder = platform::config_dir();
    // An empty path is how the platform call says there is no folder. Passed on, it would turn the
    // file names into paths relative to the working directory.
    if (folder.empty())
        return Err_text("Kan configuratiemap niet vinden");
    return folder;
}

void store_persistent_session(std::string_view email, const AuthEnvironment& env)
{
    auto folder = config_folder();
    if (!folder) {
        diag::err("[Auth] Waarschuwing: config directory niet beschikbaar voor session token");
        return;
    }
    // The result ends here as a log line, so a sign-in goes on without a stored login when the
    // files cannot be written.
    auto stored = write_session_files(email, *folder, env);
    if (!stored)
        diag::err("[Auth] Waarschuwing: session token opslaan mislukt: " + stored.error());
}

Result<std::optional<SessionTokenData>, std::string> read_session_token(const fs::path& folder,
                                                                        const AuthEnvironment& env)
{
    const fs::path path = folder / session_token_file;
    if (!detail::attributes_readable(path))
        return std::optional<SessionTokenData>{};

    auto blob = platform::read_whole_file(path);
    if (!blob) {
        diag::err("[SessionToken] Token lezen mislukt: " + os_text(blob.error()));
        detail::remove_quietly(path);
        return std::optional<SessionTokenData>{};
    }
    auto plain = session_unprotect(*blob, session_token_label);
    if (!plain) {
        diag::err("[SessionToken] DPAPI decrypt mislukt (verwacht bij andere Windows-gebruiker): " + plain.error());
        detail::remove_quietly(path);
        return std::optional<SessionTokenData>{};
    }
    auto node = json::parse(*plain);
    // Brings a parse error into the same type as a record error, so one branch below logs and
    // removes for both.
    json::Read<SessionTokenData> data =
        node ? read_session_token_data(*node) : json::Read<SessionTokenData>(Err(node.error()));
    if (!data) {
        diag::err("[SessionToken] Token deserialisatie mislukt: " + data.error().text());
        detail::remove_quietly(path);
        return std::optional<SessionTokenData>{};
    }

    const std::int64_t now = TRY(unix_seconds(env));
    // The expiry second itself still counts: a record expiring at 1702592000 is accepted at that
    // moment and removed from 1702592001 on.
    if (now > data->expires_at) {
        diag::out("[SessionToken] Token verlopen, wordt verwijderd");
        detail::remove_quietly(path);
        return std::optional<SessionTokenData>{};
    }
    return std::optional<SessionTokenData>(std::move(data).value());
}

std::optional<std::string> read_session_verify(const fs::path& folder)
{
    const fs::path path = folder / session_verify_file;
    if (!detail::attributes_readable(path))
        return std::nullopt;

    auto blob = platform::read_whole_file(path);
    if (!blob) {
        diag::err("[SessionToken] Verify file lezen mislukt: " + os_text(blob.error()));
        detail::remove_quietly(path);
        return std::nullopt;
    }
    auto plain = session_unprotect(*blob, session_verify_label);
    if (!plain) {
        diag::err("[SessionToken] Verify DPAPI decrypt mislukt: " + plain.error());
        detail::remove_quietly(path);
        return std::nullopt;
    }
    // The id was written as hex, so bytes that are not even UTF-8 mean a damaged file, although
    // unsealing succeeded.
    if (!utf8::is_valid(*plain)) {
        diag::err("[SessionToken] Verify data niet-UTF8: invalid utf-8 sequence");
        detail::remove_quietly(path);
        return std::nullopt;
    }
    return std::move(plain).value();
}

Status<std::string> write_session_verify(std::string_view session_id, const fs::path& folder)
{
    std::string blob = TRY(session_protect(session_id, session_verify_label));
    auto written = atomic_file::atomic_write(folder / session_verify_file, blob);
    if (!written)
        return Err("Session verify schrijven mislukt: " + written.error());
    return Ok{};
}

Result<std::string, std::string> session_hmac_tag(std::string_view email, std::string_view session_id,
                                                  const fs::path& folder, const AuthEnvironment& env)
{
    std::string key = TRY(load_or_create_hmac_key(folder, env));
    std::string message;
    message.append(email);
    message += ':';
    message.append(session_id);
    const crypto::Digest tag = crypto::hmac_sha256(key, message);
    // No return lies between loading the key and this line; one added there would have to wipe the
    // key as well.
    detail::wipe(key);
    return crypto::to_hex(tag);
}

bool verify_session_hmac(const SessionTokenData& data, const fs::path& folder, const AuthEnvironment& env)
{
    if (!data.session_id || !data.hmac_tag)
        return false;
    // With the key file gone, this call makes a new key. The tag then differs and the login is
    // refused, as it should be on another installation.
    auto computed = session_hmac_tag(data.email, *data.session_id, folder, env);
    if (!computed) {
        diag::err("[SessionToken] HMAC verificatie mislukt: " + computed.error());
        return false;
    }
    if (computed->size() != data.hmac_tag->size())
        return false;
    // Takes equally long wherever the first difference lies. The length checked before it is no
    // secret, as a genuine tag has 64 characters.
    return crypto::constant_time_equal(*computed, *data.hmac_tag);
}

Status<std::string> delete_persistent_session(const fs::path& folder)
{
    // The token goes first: without it nothing can be restored, even if the verify file should
    // remain.
    const fs::path token = folder / session_token_file;
    if (detail::attributes_readable(token)) {
        std::error_code error;
        fs::remove(token, error);
        if (error)
            return Err("Session token verwijderen mislukt: " + os_text(error));
    }
    const fs::path verify = folder / session_verify_file;
    if (detail::attributes_readable(verify)) {
        std::error_code error;
        fs::remove(verify, error);
        if (error)
            return Err("Session verify verwijderen mislukt: " + os_text(error));
    }
    return Ok{};
}

// The label has to be the same one at unsealing, which is why each kind of file has its own
// constant.
Result<std::string, std::string> session_protect(std::string_view plain, std::string_view label)
{
    return platform::dpapi_protect(plain, label);
}

Result<std::string, std::string> session_unprotect(std::string_view blob, std::string_view label)
{
    return platform::dpapi_unprotect(blob, label);
}

} // namespace scribolant::auth
