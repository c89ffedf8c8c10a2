/*
 * Checks how page files are served and how the table that holds them is generated. The first tests
 * build a small table by hand and pass it to serve_asset_from, following a request through path
 * lookup, decompression, media type and, for HTML, the nonce and policy header. The next ask
 * serve_asset for the page files built into the program, where the caller gives no nonce. The last
 * run the generator as a separate program and read the source text it writes.
 */
#include "shell/asset_table.h"
#include "shell/assets.h"

#include "common/crypto.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace shell = scribolant::shell;
namespace crypto = scribolant::crypto;
namespace st = scribolant::testing;

namespace {

std::string brotli(const std::string& input)
{
    std::string out(BrotliEncoderMaxCompressedSize(input.size()) + 64, '\0');
    // Holds the room available on the way in and the compressed length on the way out, which is
    // what the resize needs.
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                      reinterpret_cast<const uint8_t*>(input.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::string policy_hash(const std::string& bytes)
{
    // The policy wants the base64 of the 32 raw digest bytes, not of their hex text, inside single
    // quotes.
    auto digest = crypto::sha256(bytes);
    return "'sha256-" + crypto::base64_encode(std::string(digest.begin(), digest.end())) + "'";
}

// Three shapes matter here: a script with a source, an inline script in capitals, and an element
// whose name merely begins with script.
const std::string index_html =
    "<!doctype html><html><head><script type=\"module\" crossorigin src=\"/assets/app.js\"></script>"
    "<SCRIPT>boot()</SCRIPT><scripted-element></scripted-element></head><body>entry</body></html>";
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// A small table in the generator's shape, paths sorted.
struct TestTable {
    std::vector<std::pair<std::string, std::string>> files = {
        {"/a b.txt", "spaced"},
        {"/about.html", "<!doctype html><title>about</title>"},
        {"/assets/app.js", "console.log(1)"},
        {"/broken.css", "(replaced by a damaged stream below)"},
        {"/docs/index.html", "<!doctype html><title>docs</title>"},
        {"/index.html", index_html},
        {"/picture", png_bytes},
    };
    std::vector<std::string> stored;
    std::vector<shell::AssetRecord> records;
    std::vector<std::string_view> hashes = {"'sha256-AAA='"};
    std::vector<shell::InlineScriptHash> inline_hashes = {{"/index.html", "'sha256-BBB='"},
                                                          {"/about.html", "'sha256-CCC='"}};
    shell::AssetTable table;

    explicit TestTable(bool with_entry = true)
    {
        if (!with_entry)
            std::erase_if(files, [](const auto& f) { return f.first == "/index.html"; });
        // Every stream is stored before the first record is made, so the vector no longer grows
        // when the records take their entries. The damaged file gets raw bytes instead of a brotli
        // stream.
        for (const auto& [path, content] : files)
            stored.push_back(path == "/broken.css" ? std::string("\x01\x02\x03garbage") : brotli(content));
        for (std::size_t i = 0; i < files.size(); ++i)
            records.push_back({files[i].first, stored[i]});
        table = {records, hashes, inline_hashes};
    }
};

} // namespace

TEST(Assets, LookupOrderEndsAtTheEntryPage)
{
    TestTable t;
    struct Case {
        const char* request;
        std::string body_start;
    };
    // The query is ignored and percent escapes are decoded. A path without a file of that name can
    // still find /about.html or /docs/index.html, with or without a slash at its end. What is
    // left, including the malformed escape %zz, gets the entry page, whose html tag tells it from
    // the other two pages, which go straight to a title.
    const std::vector<Case> cases = {
        {"/", "<!doctype html><html>"},
        {"", "<!doctype html><html>"},
        {"/index.html", "<!doctype html><html>"},
        {"/assets/app.js", "console.log(1)"},
        {"/assets/app.js?v=2", "console.log(1)"},
        {"/about", "<!doctype html><title>about"},
        {"/about/", "<!doctype html><title>about"},
        {"/docs", "<!doctype html><title>docs"},
        {"/docs/", "<!doctype html><title>docs"},
        {"/a%20b.txt", "spaced"},
        {"/nothing/here", "<!doctype html><html>"},
        {"/assets/app.js.map", "<!doctype html><html>"},
        {"/%zz", "<!doctype html><html>"},
        {"//", "<!doctype html><html>"},
    };
    for (const Case& c : cases) {
        auto response = shell::serve_asset_from(t.table, c.request, "n0nce");
        ASSERT_TRUE(response) << c.request;
        EXPECT_TRUE(response->body.starts_with(c.body_start)) << c.request << ": " << response->body;
    }
}

TEST(Assets, WithoutTheEntryPageAnUnknownPathFindsNothing)
{
    TestTable t(false);
    EXPECT_FALSE(shell::serve_asset_from(t.table, "/nothing", "n"));
    EXPECT_TRUE(shell::serve_asset_from(t.table, "/assets/app.js", "n"));
}

TEST(Assets, DamagedStreamIsNotServedAsContent)
{
    TestTable t;
    // The path is in the table and the entry page exists, yet a stream that fails to decompress
    // yields nothing instead of falling back to that page.
    EXPECT_FALSE(shell::serve_asset_from(t.table, "/broken.css", "n"));
}

TEST(Assets, HtmlCarriesThePolicyWithNonceAndHashes)
{
    TestTable t;
    auto page = shell::serve_asset_from(t.table, "/", "n0nce");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    ASSERT_EQ(page->headers.size(), 1u);
    EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
    // The script-src list takes the nonce, then the hashes shared by the whole table, then the
    // inline hash of this page alone: the one for /about.html is absent.
    EXPECT_EQ(page->headers[0].second,
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' blob: data:; "
              "media-src 'self' blob:; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
              "script-src 'self' 'wasm-unsafe-eval' 'nonce-n0nce' 'sha256-AAA=' 'sha256-BBB='; "
              "worker-src 'self' blob:");
    // Every script element gets the nonce, whatever its case; other
    // elements whose names begin alike do not.
    EXPECT_NE(page->body.find("<script nonce=\"n0nce\" type=\"module\""), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("<SCRIPT nonce=\"n0nce\">boot()"), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("<scripted-element>"), std::string::npos) << page->body;

    auto about = shell::serve_asset_from(t.table, "/about", "x");
    ASSERT_TRUE(about);
    EXPECT_NE(about->headers[0].second.find("'nonce-x' 'sha256-AAA=' 'sha256-CCC='; worker-src"), std::string::npos);

    auto script = shell::serve_asset_from(t.table, "/assets/app.js", "n");
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->headers.empty());
}

TEST(Assets, ConfiguredPolicyIsKeptWhole)
{
    // The length pins the configured text itself, since the comparison below sees it only with the
    // nonce added.
    EXPECT_EQ(shell::content_security_policy.size(), 245u);
    EXPECT_EQ(shell::policy_for_page("N", {}),
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' blob: data:; "
              "media-src 'self' blob:; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
              "script-src 'self' 'wasm-unsafe-eval' 'nonce-N'; worker-src 'self' blob:");
}

TEST(Assets, MediaTypeByExtensionThenContent)
{
    struct Case {
        const char* path;
        std::string content;
        const char* type;
    };
    // The last extension decides, whatever its case, so /index.html.br is brotli and not HTML.
    // With no extension the content is examined, past leading blanks, and bytes that match nothing
    // become application/octet-stream. The wasm header is given a length because its first byte is
    // zero and would end a plain literal.
    const std::vector<Case> cases = {
        {"/index.html", "", "text/html; charset=utf-8"},
        {"/assets/index-abc.js", "", "text/javascript; charset=utf-8"},
        {"/assets/index-abc.CSS", "", "text/css; charset=utf-8"},
        {"/manifest.webmanifest", "{}", "application/manifest+json"},
        {"/logo.svg", "", "image/svg+xml"},
        {"/icon.png", "", "image/png"},
        {"/assets/ort.wasm", "", "application/wasm"},
        {"/index.html.br", "", "application/x-brotli"},
        {"/index.html.gz", "", "application/gzip"},
        {"/picture", png_bytes, "image/png"},
        {"/module", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
        {"/page", "  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"/drawing", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
        {"/blob", "\x01\x02", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shell::media_type(c.path, c.content), c.type) << c.path;
}

// ---- the embedded page build ----------------------------------------------

TEST(EmbeddedAssets, EntryPageForRootAndUnknownPaths)
{
    for (const char* path : {"/", "/index.html", "/no/such/page", "/help/start"}) {
        auto page = shell::serve_asset(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->content_type, "text/html; charset=utf-8") << path;
        EXPECT_NE(page->body.find("Scribolant wordt geladen…"), std::string::npos) << path;
        EXPECT_NE(page->body.find("id=\"splash\""), std::string::npos) << path;
    }
}

TEST(EmbeddedAssets, EveryScriptHashIsInThePolicyAndTheNonceIsFresh)
{
    const shell::AssetTable& table = shell::embedded_assets();
    std::set<std::string> expected;
    std::size_t scripts = 0;
    for (const shell::AssetRecord& record : table.records) {
        if (!record.path.ends_with(".js"))
            continue;
        ++scripts;
        auto file = shell::serve_asset(record.path);
        ASSERT_TRUE(file) << record.path;
        EXPECT_EQ(file->content_type, "text/javascript; charset=utf-8");
        // Hashed from the bytes as served, after decompression, since those are what the browser
        // checks against the policy.
        expected.insert(policy_hash(std::string(file->bytes())));
    }
    // A table without scripts would let the loop above pass with nothing tested. The count is kept
    // apart from the set because two equal scripts would share one hash.
    EXPECT_GE(scripts, 2u);  // the main script, the lazily loaded log facility
    EXPECT_EQ(table.script_hashes.size(), scripts);

    auto first = shell::serve_asset("/");
    auto second = shell::serve_asset("/");
    ASSERT_TRUE(first && second);
    const std::string policy = first->headers.at(0).second;
    for (const std::string& hash : expected)
        EXPECT_NE(policy.find(hash), std::string::npos) << hash;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);

    std::smatch nonce;
    // The match refers to characters inside policy, so that string must outlive it. The nonce
    // taken from the header has to stand in the body of the same response, and the second response
    // must have another.
    ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("'nonce-([A-Za-z0-9+/=]+)'")));
    EXPECT_NE(first->body.find("<script nonce=\"" + nonce[1].str() + "\""), std::string::npos);
    EXPECT_NE(second->headers.at(0).second, policy);
}

TEST(EmbeddedAssets, FilesOtherThanPagesAreDecompressedOnceAndShared)
{
    auto first = shell::serve_asset("/sw.js");
    auto second = shell::serve_asset("/sw.js");
    ASSERT_TRUE(first && second && first->shared);
    // Equal pointers show that both requests got the same decompressed copy. The body stays empty
    // for such a file, so its content is read through bytes(), which works for pages too.
    EXPECT_EQ(first->shared, second->shared);
    EXPECT_TRUE(first->body.empty());

    // A page gets its own nonce, so its bytes are its own.
    auto page = shell::serve_asset("/");
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->shared);
    EXPECT_EQ(page->bytes(), page->body);
}

TEST(EmbeddedAssets, ShellFilesAreThere)
{
    struct Case {
        const char* path;
        const char* type;
        const char* contains;
    };
    // An unknown path would be answered with the entry page, so getting an answer proves nothing;
    // the type and a piece of the content show that the file itself is there.
    const std::vector<Case> cases = {
        {"/offline.html", "text/html; charset=utf-8", "Je bent offline"},
        {"/sw.js", "text/javascript; charset=utf-8", "unregister"},
        {"/manifest.webmanifest", "application/manifest+json", "\"Scribolant Meeting Assistant\""},
        {"/logo.svg", "image/svg+xml", "<svg"},
        {"/icon.png", "image/png", "PNG"},
        {"/icon-192.png", "image/png", "PNG"},
        {"/icon-512.png", "image/png", "PNG"},
    };
    for (const Case& c : cases) {
        auto file = shell::serve_asset(c.path);
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(file->content_type, c.type) << c.path;
        EXPECT_NE(file->bytes().find(c.contains), std::string::npos) << c.path;
    }
}

// ---- the generator ----------------------------------------------------------

TEST(AssetTableGenerator, RefusesABuildWithoutEntryDocument)
{
    auto dir = st::make_temp_dir("page");
    st::write_file(dir / "assets" / "app.js", "x()");
    // The output goes to a folder of its own, so it cannot become part of the page build being
    // read.
    auto out = st::make_temp_dir("out") / "table.cpp";
    auto result = st::run_program({(st::build_dir() / "tools" / "asset_table_gen").string(), dir.string(), out.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("has no index.html"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(AssetTableGenerator, HashesScriptsInPathOrderAndInlineScriptsPerPage)
{
    auto dir = st::make_temp_dir("page");
    st::write_file(dir / "index.html", "<html><script>inline()</script><script src=\"/b.js\"></script></html>");
    // Written before a.js, so the order found below comes from sorting by path and not from
    // creation.
    st::write_file(dir / "b.js", "b()");
    st::write_file(dir / "a.js", "a()");
    // The compressed twin is stored like another file but does not count as a script, so its
    // content gets no hash in the table.
    st::write_file(dir / "a.js.br", "twin");
    auto out = st::make_temp_dir("out") / "table.cpp";
    auto result = st::run_program({(st::build_dir() / "tools" / "asset_table_gen").string(), dir.string(), out.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string source = st::read_file(out);
    const std::string a = policy_hash("a()"), b = policy_hash("b()"), inline_hash = policy_hash("inline()");
    ASSERT_NE(source.find(a), std::string::npos);
    EXPECT_LT(source.find(a), source.find(b));
    EXPECT_NE(source.find("{\"/index.html\", \"" + inline_hash + "\"}"), std::string::npos);
    EXPECT_EQ(source.find(policy_hash("twin")), std::string::npos);
    // The closing quote after a.js keeps the first search from matching the entry for a.js.br.
    EXPECT_LT(source.find("{\"/a.js\""), source.find("{\"/a.js.br\""));
}
