#pragma once
// Data protected at rest for the current user, and the JSON store built on it.
//
// dpapi_protect / dpapi_unprotect take the place of CryptProtectData /
// CryptUnprotectData: AES-256-GCM under a per-user master key (32 random
// bytes in data_dir()/"data_protection.key", mode 0600, made once and never
// replaced), the entropy label as authenticated data. A blob made under
// another key or another label, or a damaged one, fails to unprotect.
//
// The store keeps one JSON document per file, protected under a per-store
// label. A load puts a leftover "<target>.tmp" into the place of a missing
// target, and reads a plain (legacy) JSON file, telling the caller so that it
// can save the value again protected, but only until the first store has been
// sealed (recorded in sealed_store_marker_path()) and no sealing key exists:
// after that a file that does not unprotect is refused with "DPAPI
// CryptUnprotectData mislukt" and left as it is, since anyone able to write
// the folder could plant one. A save goes through a staging file and
// a rename, so readers see the old or the new file whole. The store takes no
// lock and logs nothing; callers serialise their own read-change-write.

#include "common/json/json.h"
#include "common/result.h"
#include "platform/file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace scribolant::platform {

// Errors: "DPAPI CryptProtectData mislukt" / "DPAPI CryptUnprotectData
// mislukt"; the cause (e.g. an unreadable key file) goes to the diagnostic
// log, never the key.
Result<std::string, std::string> dpapi_protect(std::string_view plain, std::string_view entropy);
Result<std::string, std::string> dpapi_unprotect(std::string_view blob, std::string_view entropy);

// Where the master key lives (read from the environment on every call).
std::filesystem::path data_protection_key_path();
// Where the key is kept: in the user's keyring (Secret Service) when the
// session offers one, else in the key file. The place is recorded beside the
// data once the key is in the keyring; from then on a start that cannot reach
// the keyring (outside the user's session, a keyring that stays locked) fails
// here with a clear text, and no new key is ever made.
Status<std::string> data_protection_key_reachable();

// The marker that a store has been sealed on this account.
std::filesystem::path sealed_store_marker_path();

// A failure of the store or of the two calls above as the user should read
// it: a text of this layer (also after an owner's prefix) becomes a Dutch
// sentence about `what` (the data in the user's words, "uw accountgegevens")
// saying what happened and what to do, and goes to the diagnostic log as it
// was, with `file`; any other text comes back unchanged.
std::string protected_store_user_text(std::string_view what, const std::filesystem::path& file, std::string error);

// "<target>.tmp", or "DPAPI store path has no file name".
Result<std::filesystem::path, std::string> dpapi_store_tmp_path(const std::filesystem::path& target);

struct StoreStaging {
    std::filesystem::path path;
    File file;  // open for writing
};
// A staging file beside the target with the store's own counter.
Result<StoreStaging, std::string> dpapi_store_create_staging(const std::filesystem::path& target);

template <typename T>
struct StoreLoad {
    T value;
    bool legacy = false;  // the file held plain JSON
};

namespace detail {

struct StoreBytes {
    std::string bytes;  // the document, unprotected or as found
    bool legacy = false;
};
// Steps shared by every stored type: recovery, read, unprotect.
Result<std::optional<StoreBytes>, std::string> dpapi_store_read(const std::filesystem::path& target,
                                                                std::string_view label);
// Protects the document and replaces the target with it.
Status<std::string> dpapi_store_write(const std::filesystem::path& target, std::string_view label,
                                      std::string_view document);
std::string dpapi_store_parse_error(bool legacy, const json::Error& error);

} // namespace detail

// `read` is the stored type's reader: json::Read<T>(const json::Node&).
// No stored value (neither the target nor "<target>.tmp") is an empty
// optional; nothing is created then.
template <typename T, typename Reader>
Result<std::optional<StoreLoad<T>>, std::string> dpapi_store_load(const std::filesystem::path& target,
                                                                  std::string_view label, Reader&& read)
{
    auto raw = TRY(detail::dpapi_store_read(target, label));
    if (!raw)
        return std::optional<StoreLoad<T>>{};
    auto node = json::parse(raw->bytes);
    if (!node)
        return Err(detail::dpapi_store_parse_error(raw->legacy, node.error()));
    json::Read<T> value = read(*node);
    if (!value)
        return Err(detail::dpapi_store_parse_error(raw->legacy, value.error()));
    return std::optional<StoreLoad<T>>(StoreLoad<T>{std::move(value).value(), raw->legacy});
}

// `write` is the stored type's pretty writer: Result<std::string,
// std::string>(const T&) giving the document text.
template <typename T, typename Writer>
Status<std::string> dpapi_store_save(const std::filesystem::path& target, std::string_view label,
                                     const T& value, Writer&& write)
{
    Result<std::string, std::string> document = write(value);
    if (!document)
        return Err("DPAPI store serialize failed: " + document.error());
    return detail::dpapi_store_write(target, label, *document);
}

} // namespace scribolant::platform
