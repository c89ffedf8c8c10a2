#pragma once
// The embedded asset table as the build generates it (asset_table_gen), and
// serving from any such table; tests build small tables of their own.

#include "shell/assets.h"

#include <span>
#include <string_view>

namespace scribolant::shell {

struct AssetRecord {
    std::string_view path;    // begins with "/"
    std::string_view stored;  // brotli stream of the file's bytes
};

struct InlineScriptHash {
    std::string_view page;  // e.g. "/index.html"
    std::string_view hash;  // "'sha256-...'"
};

struct AssetTable {
    std::span<const AssetRecord> records;          // sorted by path
    std::span<const std::string_view> script_hashes;  // one per ".js" file, in path order
    std::span<const InlineScriptHash> inline_hashes;
};

// The page build, compiled in; immutable, shared by all threads.
const AssetTable& embedded_assets();

// serve_asset() over the given table, with the given nonce for an HTML
// response (tests fix it; serve_asset() draws a fresh one per response).
std::optional<AssetResponse> serve_asset_from(const AssetTable& table, std::string_view request_path,
                                              std::string_view nonce);

} // namespace scribolant::shell
