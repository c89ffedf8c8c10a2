// Data protection for the current user: AES-256-GCM under a master key that
// only this user can read, in place of CryptProtectData/CryptUnprotectData.
//
// Blob: "SCDP" | version 1 | 12-byte nonce | ciphertext | 16-byte tag. The
// first five bytes and the entropy label are authenticated, so a blob made
// under another label or another key, or changed in any byte, fails.

#include "platform/protected_store.h"

#include "common/crypto.h"
#include "common/diag.h"
#include "platform/detail/keyring.h"
#include "platform/folders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace scribolant::platform {

namespace {

constexpr std::string_view kMagic = "SCDP";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr int kMaxStagingAttempts = 64;

constexpr const char* kProtectFailed = "DPAPI CryptProtectData mislukt";
constexpr const char* kUnprotectFailed = "DPAPI CryptUnprotectData mislukt";
constexpr const char* kKeyringUnreachable =
    "the data-protection key is kept in the keyring of your session, which cannot be reached";

std::atomic<std::uint64_t> g_store_staging_counter{0};

std::string errno_text(int error) { return system_error_text({error, std::generic_category()}); }

// The key file must be ours, a plain file, and exactly one key long; anything
// else is an error and is never "repaired" by making a new key, which would
// make every stored secret unreadable.
Result<std::string, std::string> read_key_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return Err(errno == ENOENT ? std::string("missing") : "cannot open " + path.string() + ": " + errno_text(errno));
    File file = File::adopt(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Err("cannot inspect " + path.string() + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return Err(path.string() + " is not a plain file of the current user");
    if (st.st_size != static_cast<off_t>(kKeySize))
        return Err(path.string() + " does not hold a key of " + std::to_string(kKeySize) + " bytes");
    std::string key(kKeySize, '\0');
    std::size_t done = 0;
    while (done < kKeySize) {
        auto n = file.read_some(key.data() + done, kKeySize - done);
        if (!n)
            return Err("cannot read " + path.string() + ": " + system_error_text(n.error()));
        if (*n == 0)
            return Err(path.string() + " ended early");
        done += *n;
    }
    return key;
}

// A new file beside `path` holding `bytes`, flushed and closed; the caller
// puts it in place and removes it (or it is removed here on a failure).
Result<fs::path, std::string> write_beside(const fs::path& path, std::string_view bytes)
{
    fs::path staging = path;
    staging += ".new-" + std::to_string(current_pid()) + "-" + crypto::to_hex(crypto::random_bytes(8));
    auto file = File::create_new(staging);
    if (!file)
        return Err("cannot create " + staging.string() + ": " + system_error_text(file.error()));
    StagingGuard guard(staging);
    if (auto w = file->write_all(bytes); !w)
        return Err("cannot write " + staging.string() + ": " + system_error_text(w.error()));
    if (auto s = file->sync(); !s)
        return Err("cannot flush " + staging.string() + ": " + system_error_text(s.error()));
    if (auto c = file->close(); !c)
        return Err("cannot write " + staging.string() + ": " + system_error_text(c.error()));
    guard.disarm();
    return staging;
}

// Writes a new key beside the final name and links it into place, which
// fails when another process got there first; the loser then reads the
// winner's key. Readers never see a half-written key file.
Result<std::string, std::string> create_key_file(const fs::path& path)
{
    auto dir = ensure_dir(path.parent_path());
    if (!dir)
        return Err(dir.error());
    std::string key = crypto::random_bytes(kKeySize);
    const fs::path staging = TRY(write_beside(path, key));
    StagingGuard guard(staging);
    if (::link(staging.c_str(), path.c_str()) != 0) {
        if (errno != EEXIST)
            return Err("cannot install " + path.string() + ": " + errno_text(errno));
        return read_key_file(path);
    }
    return key;
}

// Where the key lives, recorded beside the data: "keyring" once it has been
// put into the user's keyring. Without that record the key file is used.
fs::path key_location_path() { return data_dir() / "data_protection.location"; }
constexpr std::string_view kInKeyring = "keyring\n";

bool key_location_is_keyring()
{
    auto text = read_whole_file(key_location_path());
    return text && *text == kInKeyring;
}

Status<std::string> record_key_in_keyring()
{
    const fs::path path = key_location_path();
    const fs::path staging = TRY(write_beside(path, kInKeyring));
    StagingGuard guard(staging);
    if (auto r = rename_replace(staging, path); !r)
        return Err("cannot install " + path.string() + ": " + system_error_text(r.error()));
    guard.disarm();
    return Ok{};
}

Result<std::optional<std::string>, std::string> keyring_key(const std::string& folder)
{
    auto held = TRY(detail::keyring_lookup(folder));
    if (!held)
        return std::optional<std::string>{};
    auto key = crypto::from_hex(*held);
    if (!key || key->size() != kKeySize)
        return Err("the keyring's item for " + folder + " does not hold a key of " + std::to_string(kKeySize) +
                   " bytes");
    return std::optional<std::string>(std::move(key).value());
}

// Puts `key` into the keyring, reads it back, records the place, and only
// then removes a key file: the key exists in one place at every moment.
Result<std::string, std::string> move_into_keyring(const std::string& folder, std::string key, const fs::path& file)
{
    TRY(detail::keyring_store(folder, crypto::to_hex(key)));
    auto back = TRY(keyring_key(folder));
    if (!back || *back != key)
        return Err(std::string("the keyring did not give the key back as it was stored"));
    TRY(record_key_in_keyring());
    std::error_code ec;
    fs::remove(file, ec);
    if (ec)
        diag::err("[Platform] Cannot remove the key file now kept in the keyring: " + ec.message());
    return key;
}

std::mutex g_key_mutex;

Result<std::string, std::string> master_key(bool create)
{
    std::lock_guard lock(g_key_mutex);
    const fs::path path = data_protection_key_path();
    const std::string folder = data_dir().string();
    auto held = keyring_key(folder);
    if (key_location_is_keyring()) {
        // Never a new key here: it would leave every sealed store unreadable.
        if (!held)
            return Err(std::string(kKeyringUnreachable) + " (" + held.error() + ")");
        if (!*held)
            return Err("the keyring holds no data-protection key for " + folder);
        return std::move(**held);
    }
    auto from_file = read_key_file(path);
    if (!held) {
        // No keyring in this session (a server, CI): the file keeps the key.
        if (from_file || from_file.error() != "missing")
            return from_file;
        if (!create)
            return Err(path.string() + " does not exist");
        return create_key_file(path);
    }
    // A keyring that answers but will not take the key (locked, no prompt
    // possible) leaves the key where it is, in the file.
    if (from_file) {
        auto moved = move_into_keyring(folder, *from_file, path);
        if (!moved)
            diag::err("[Platform] Data protection key stays in its file: " + moved.error());
        return from_file;
    }
    if (from_file.error() != "missing")
        return from_file;
    if (*held) {
        // Stored by an earlier start that stopped before recording it.
        TRY(record_key_in_keyring());
        return std::move(**held);
    }
    if (!create)
        return Err(path.string() + " does not exist");
    TRY(ensure_dir(data_dir()));
    auto fresh = move_into_keyring(folder, crypto::random_bytes(kKeySize), path);
    if (fresh)
        return fresh;
    diag::err("[Platform] Data protection key kept in a file: " + fresh.error());
    return create_key_file(path);
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string associated_data(std::string_view header, std::string_view entropy)
{
    std::string aad(header);
    aad.append(entropy);
    return aad;
}

} // namespace

fs::path data_protection_key_path() { return data_dir() / "data_protection.key"; }

Status<std::string> data_protection_key_reachable()
{
    if (!key_location_is_keyring())
        return Ok{};
    auto key = master_key(false);
    if (!key)
        return Err(key.error() + ". Start Scribolant in your own desktop session with its keyring unlocked; "
                                 "no new key is made, as it could not open the data kept so far.");
    return Ok{};
}

fs::path sealed_store_marker_path() { return data_dir() / "protected_store.sealed"; }

std::string protected_store_user_text(std::string_view what, const fs::path& file, std::string error)
{
    // The storage layer's own words start at the first of these; an owner's
    // prefix before them stays.
    const std::string_view internal_starts[] = {kUnprotectFailed, kProtectFailed, "DPAPI unprotect failed",
                                                "DPAPI store "};
    std::size_t at = std::string::npos;
    for (std::string_view start : internal_starts)
        at = std::min(at, error.find(start));
    if (at == std::string::npos)
        return error;
    diag::err("[Platform] " + file.string() + ": " + error);
    const std::string_view internal = std::string_view(error).substr(at);
    const std::string subject = "Scribolant kan " + std::string(what);
    std::string shown;
    if (internal.starts_with(kUnprotectFailed))
        shown = subject +
                " op dit gebruikersaccount of deze computer niet openen: de gegevens zijn opgeslagen door een ander "
                "account of op een andere computer, of het bestand is beschadigd. Open Scribolant op het account en "
                "de computer waar ze zijn opgeslagen, of zet ze terug uit een back-up.";
    else if (internal.starts_with(kProtectFailed))
        shown = subject +
                " niet beveiligd opslaan, omdat de beveiligingssleutel van dit gebruikersaccount niet beschikbaar "
                "is. Start Scribolant in uw eigen sessie met de sleutelbos ontgrendeld en probeer het opnieuw.";
    else if (internal.find("JSON parse failed") != std::string_view::npos)
        shown = subject + " niet lezen: het bestand is beschadigd. Zet de gegevens terug uit een back-up.";
    else if (internal.starts_with("DPAPI store read failed") || internal.starts_with("DPAPI store .tmp recovery"))
        shown = subject + " niet lezen. Controleer of u toegang hebt tot uw gegevensmap en probeer het opnieuw.";
    else
        shown = subject +
                " niet opslaan. Controleer of er genoeg vrije schijfruimte is en of u toegang hebt tot uw "
                "gegevensmap, en probeer het opnieuw.";
    error.resize(at);
    return error + shown;
}

Result<std::string, std::string> dpapi_protect(std::string_view plain, std::string_view entropy)
{
    auto key = master_key(true);
    if (!key) {
        diag::err("[Platform] Data protection key unavailable: " + key.error());
        return Err(std::string(kProtectFailed));
    }
    std::string blob(kMagic);
    blob.push_back(static_cast<char>(kVersion));
    blob += crypto::random_bytes(kNonceSize);
    const std::string aad = associated_data(std::string_view(blob).substr(0, kHeaderSize), entropy);

    CipherCtx c;
    int len = 0;
    std::string out(plain.size() + kTagSize, '\0');
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes_of(*key), bytes_of(blob) + kHeaderSize) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1;
    std::size_t written = 0;
    if (ok && !plain.empty()) {
        ok = EVP_EncryptUpdate(c.ctx, bytes_of(out), &len, bytes_of(plain), static_cast<int>(plain.size())) == 1;
        written = static_cast<std::size_t>(len);
    }
    ok = ok && EVP_EncryptFinal_ex(c.ctx, bytes_of(out) + written, &len) == 1;
    written += ok ? static_cast<std::size_t>(len) : 0;
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, bytes_of(out) + written) == 1;
    if (!ok || plain.size() > static_cast<std::size_t>(INT32_MAX))
        return Err(std::string(kProtectFailed));
    out.resize(written + kTagSize);
    blob += out;
    return blob;
}

Result<std::string, std::string> dpapi_unprotect(std::string_view blob, std::string_view entropy)
{
    if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.substr(0, kMagic.size()) != kMagic ||
        static_cast<unsigned char>(blob[kMagic.size()]) != kVersion)
        return Err(std::string(kUnprotectFailed));
    // Unprotecting never makes a key: without one nothing can be unprotected.
    auto key = master_key(false);
    if (!key) {
        diag::err("[Platform] Data protection key unavailable: " + key.error());
        return Err(std::string(kUnprotectFailed));
    }
    const std::string aad = associated_data(blob.substr(0, kHeaderSize), entropy);
    std::string_view nonce = blob.substr(kHeaderSize, kNonceSize);
    std::string_view body = blob.substr(kHeaderSize + kNonceSize);
    std::string_view cipher = body.substr(0, body.size() - kTagSize);
    std::string tag(body.substr(body.size() - kTagSize));

    CipherCtx c;
    int len = 0;
    std::string plain(cipher.size(), '\0');
    bool ok = c.ctx && cipher.size() <= static_cast<std::size_t>(INT32_MAX) &&
              EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes_of(*key), bytes_of(nonce)) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1;
    std::size_t written = 0;
    if (ok && !cipher.empty()) {
        ok = EVP_DecryptUpdate(c.ctx, bytes_of(plain), &len, bytes_of(cipher), static_cast<int>(cipher.size())) == 1;
        written = static_cast<std::size_t>(len);
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, bytes_of(tag)) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, bytes_of(plain) + written, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return Err(std::string(kUnprotectFailed));
    }
    plain.resize(written + static_cast<std::size_t>(len));
    return plain;
}

Result<fs::path, std::string> dpapi_store_tmp_path(const fs::path& target)
{
    fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..")
        return Err(std::string("DPAPI store path has no file name"));
    fs::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

Result<StoreStaging, std::string> dpapi_store_create_staging(const fs::path& target)
{
    fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..")
        return Err(std::string("DPAPI store path has no file name"));
    fs::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    const std::string pid = std::to_string(current_pid());
    for (int attempt = 0; attempt < kMaxStagingAttempts; ++attempt) {
        std::uint64_t counter = g_store_staging_counter.fetch_add(1);
        fs::path path = folder / (name.string() + ".tmp-" + pid + "-" + std::to_string(counter));
        auto file = File::create_new(path);
        if (file)
            return StoreStaging{path, std::move(file).value()};
        if (file.error() != std::errc::file_exists)
            return Err("DPAPI store tmp create failed: " + system_error_text(file.error()));
    }
    return Err(std::string("DPAPI store tmp create failed: no unique staging name available"));
}

namespace detail {

namespace {

bool exists_now(const fs::path& path)
{
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

// A plain file in a store's place is a legacy left-over only on an account
// that has never sealed anything: once a sealing key exists (in the keyring
// or as the key file) or a store has been sealed, it is planted, and is
// refused. The marker alone is not enough, since whoever could plant the file
// could delete the marker too. The marker is a plain empty file beside the
// key; it is made when a store is sealed or read sealed.
bool legacy_store_refused()
{
    // Anything but a plain "not there" (also an error looking) counts as seen.
    std::error_code ec;
    const auto present = [&](const fs::path& path) {
        return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    };
    if (present(sealed_store_marker_path()) || present(data_protection_key_path()) ||
        present(key_location_path()))
        return true;
    std::lock_guard lock(g_key_mutex);
    // A keyring this session cannot reach holds no key it could use.
    auto held = keyring_key(data_dir().string());
    return held && held->has_value();
}

bool sealed_store_seen()
{
    std::error_code ec;
    return fs::symlink_status(sealed_store_marker_path(), ec).type() != fs::file_type::not_found;
}

void note_sealed_store()
{
    if (sealed_store_seen())
        return;
    auto made = File::create_new(sealed_store_marker_path());
    if (made)
        (void)made->close();
    else if (made.error() != std::errc::file_exists)
        diag::err("[Platform] Cannot record that a store is sealed: " + system_error_text(made.error()));
}

} // namespace

Result<std::optional<StoreBytes>, std::string> dpapi_store_read(const fs::path& target, std::string_view label)
{
    fs::path tmp = TRY(dpapi_store_tmp_path(target));
    if (!exists_now(target)) {
        if (!exists_now(tmp))
            return std::optional<StoreBytes>{};
        if (auto moved = rename_replace(tmp, target); !moved)
            return Err("DPAPI store .tmp recovery rename failed: " + system_error_text(moved.error()));
    }
    auto bytes = read_whole_file(target);
    if (!bytes)
        return Err("DPAPI store read failed: " + system_error_text(bytes.error()));
    auto plain = dpapi_unprotect(*bytes, label);
    if (plain) {
        note_sealed_store();
        return std::optional<StoreBytes>(StoreBytes{std::move(plain).value(), false});
    }
    if (legacy_store_refused())
        return Err(std::move(plain).error());
    return std::optional<StoreBytes>(StoreBytes{std::move(bytes).value(), true});
}

Status<std::string> dpapi_store_write(const fs::path& target, std::string_view label, std::string_view document)
{
    std::string blob = TRY(dpapi_protect(document, label));
    TRY(dpapi_store_tmp_path(target));
    if (fs::path parent = target.parent_path(); !parent.empty()) {
        if (auto made = ensure_dir(parent); !made)
            return Err("DPAPI store dir create failed: " + made.error());
    }
    auto staging = TRY(dpapi_store_create_staging(target));
    StagingGuard guard(staging.path);
    if (auto w = staging.file.write_all(blob); !w) {
        (void)staging.file.close();
        return Err("DPAPI store tmp write failed: " + system_error_text(w.error()));
    }
    if (auto s = staging.file.sync(); !s) {
        (void)staging.file.close();
        return Err("DPAPI store tmp sync failed: " + system_error_text(s.error()));
    }
    if (auto c = staging.file.close(); !c)
        return Err("DPAPI store tmp write failed: " + system_error_text(c.error()));
    if (auto r = rename_replace(staging.path, target); !r)
        return Err("DPAPI store rename failed: " + system_error_text(r.error()));
    guard.disarm();
    note_sealed_store();
    return Ok{};
}

std::string dpapi_store_parse_error(bool legacy, const json::Error& error)
{
    return (legacy ? "DPAPI unprotect failed AND legacy JSON parse failed: " : "DPAPI store JSON parse failed: ") +
           error.text();
}

} // namespace detail

} // namespace scribolant::platform
