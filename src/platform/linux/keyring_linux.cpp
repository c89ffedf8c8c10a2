/*
 * Keeps a secret per data folder in the desktop keyring through libsecret's blocking calls.
 * Look-up and store share one schema and one attribute, the folder text, so a secret is found
 * again only under the same spelling of the folder. A look-up ends in the secret, an empty
 * optional when no item matches, or an error text.
 */
#include "platform/detail/keyring.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>

namespace scribolant::platform::detail {

namespace {

const SecretSchema* key_schema()
{
    static const SecretSchema schema = {
        "nl.scribolant.DataProtectionKey",
        SECRET_SCHEMA_NONE,
        {{"data-folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

std::string take_message(GError* error)
{
    // Copied before g_error_free, because the message belongs to the error.
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// A session without a Secret Service stays without one: the failure is
// remembered for the session's bus address, so that every later look-up does
// not try to reach it again.
std::mutex g_unreachable_mutex;
std::string g_unreachable_session;
std::string g_unreachable_error;
bool g_unreachable = false;

std::string session_of_this_process()
{
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* display = std::getenv("DISPLAY");
    // With bus "unix:path=/run/b" and display ":0" this gives "unix:path=/run/b|:0"; an unset
    // variable counts as empty.
    return std::string(bus ? bus : "") + "|" + (display ? display : "");
}

} // namespace

Result<std::optional<std::string>, std::string> keyring_lookup(std::string_view folder)
{
    // Read once, so a failure is filed under the session that was tried.
    const std::string session = session_of_this_process();
    {
        std::lock_guard lock(g_unreachable_mutex);
        if (g_unreachable && g_unreachable_session == session)
            return Err(g_unreachable_error);
    }
    // The view need not end in a null byte, which the C call requires.
    const std::string folder_text(folder);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "data-folder", folder_text.c_str(),
                                                nullptr);
    if (error) {
        std::string message = take_message(error);
        // Locked only after the blocking call, so other look-ups need not wait for the keyring.
        std::lock_guard lock(g_unreachable_mutex);
        g_unreachable = true;
        g_unreachable_session = session;
        g_unreachable_error = message;
        return Err(std::move(message));
    }
    // Null without an error means nothing matched; that is an answer and is not remembered as a
    // failure.
    if (!secret)
        return std::optional<std::string>{};
    // Copy first: secret_password_free wipes the buffer.
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
}

Status<std::string> keyring_store(std::string_view folder, std::string_view secret)
{
    const std::string folder_text(folder);
    const std::string secret_text(secret);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 "Scribolant: sleutel voor beveiligde gegevens", secret_text.c_str(),
                                                 nullptr, &error, "data-folder", folder_text.c_str(), nullptr);
    if (error)
        return Err(take_message(error));
    if (!stored)
        return Err(std::string("the keyring did not store the key"));
    return Ok{};
}

} // namespace scribolant::platform::detail
