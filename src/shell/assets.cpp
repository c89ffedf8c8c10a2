#include "shell/assets.h"

namespace scribolant::shell {

namespace {
// Served until the page's own build is embedded.
constexpr const char* placeholder_page = R"(<!doctype html>
<html lang="nl"><head><meta charset="utf-8"><title>Scribolant</title></head>
<body><main id="splash"><h1>Scribolant</h1><p>Bezig met laden…</p></main></body></html>
)";
} // namespace

std::optional<AssetResponse> serve_asset(std::string_view)
{
    return AssetResponse{placeholder_page, "text/html; charset=utf-8", {}};
}

} // namespace scribolant::shell
