/*
 * Tests the model catalogue from two sides. The first half reads the built-in manifest: name
 * lookup, exact values and the consistency of its entries. The second half feeds parse_manifest a
 * small JSON text, k_base, changed in one place per case by replaced(), and checks either that it
 * is accepted or which error comes back. Because each case starts from the same valid text, a
 * failure can be traced to that one change. The last tests cover lookups that find nothing,
 * including those that end the program.
 */
#include "model_manifest/model_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace mm = scribolant::model_manifest;

namespace {

// ---- the built-in catalogue ------------------------------------------------

struct NameCase {
    std::string name;
    // Holds the canonical id the name must lead to, so an alias such as "qwen3-4b" is paired with
    // "qwen3-4b-instruct".
    std::optional<std::string> id;  // none: resolves to nothing
};

// Puts each name through the three lookups, which must agree: the canonical id, the pointer into
// the catalogue and the owned copy. Aliases match in any ASCII case, while ids must match exactly,
// so "QWEN3-4B" resolves and "Qwen3-4B-Instruct" does not. A trailing space is not trimmed.
TEST(BuiltinManifest, ResolvesIdsAndAliases)
{
    const std::vector<NameCase> cases = {
        {"qwen3-4b-instruct", "qwen3-4b-instruct"},
        {"qwen3-4b", "qwen3-4b-instruct"},
        {"QWEN3-4B", "qwen3-4b-instruct"},
        {"qwen3-4b-q4_k_m", "qwen3-4b-instruct"},
        {"Qwen3-4B-Q4_K_M", "qwen3-4b-instruct"},
        {"qwen3-1.7b", "qwen3-1.7b-instruct"},
        {"QwEn3-1.7B", "qwen3-1.7b-instruct"},
        {"qwen3-1.7b-instruct", "qwen3-1.7b-instruct"},
        {"whisper-large-v3", "whisper-large-v3"},
        // Ids are keys, compared byte for byte; they are not their own aliases.
        {"Qwen3-4B-Instruct", std::nullopt},
        {"WHISPER-LARGE-V3", std::nullopt},
        {"", std::nullopt},
        {"qwen3-4b ", std::nullopt},
        {"llama", std::nullopt},
        // Only ASCII letters fold: a dotless capital I is no "i".
        {"qwen3-4b-q4_k_m\xC4\xB0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name: '" + c.name + "'");
        EXPECT_EQ(mm::manifest_canonical_id(c.name), c.id);
        const mm::ModelEntry* entry = mm::manifest_get_model(c.name);
        auto owned = mm::manifest_lookup_owned(c.name);
        // These two must be fatal: the block below dereferences both results, and a null entry
        // would crash the test binary instead of failing one case.
        ASSERT_EQ(entry != nullptr, c.id.has_value());
        ASSERT_EQ(owned.has_value(), c.id.has_value());
        if (c.id) {
            // Compares addresses, not contents: the pointer must lead into the one shared
            // catalogue, at the entry stored under the canonical id.
            EXPECT_EQ(entry, &mm::load_builtin_manifest().models.at(*c.id));
            EXPECT_EQ(owned->id, *c.id);
            EXPECT_EQ(owned->filename, entry->filename);
            EXPECT_EQ(owned->url, entry->url);
            EXPECT_EQ(owned->sha256, entry->sha256);
            EXPECT_EQ(owned->expected_size, entry->expected_size);
        }
    }
}

// A lookup of several names is all or nothing: one unknown name turns the whole result into an
// error, and no partial list comes back.
TEST(BuiltinManifest, LookupManyStopsAtTheFirstUnknownName)
{
    auto two = mm::manifest_lookup_many({"whisper-large-v3", "qwen3-4b"});
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    // Results follow the order of the request, and an alias comes back under its canonical id.
    EXPECT_EQ((*two)[0].id, "whisper-large-v3");
    EXPECT_EQ((*two)[1].id, "qwen3-4b-instruct");
    EXPECT_EQ((*two)[1].filename, "Qwen3-4B-Instruct-2507-Q5_K_M.gguf");

    auto unknown = mm::manifest_lookup_many({"whisper-large-v3", "no-such-model"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Onbekend model");

    // An empty request is a success with an empty list, not an error.
    auto none = mm::manifest_lookup_many({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Pins the shipped numbers, so an edit to the catalogue has to be repeated here on purpose. The
// expected disk sizes and thresholds in the model selection tests rest on the same values.
TEST(BuiltinManifest, HoldsTheCatalogueValues)
{
    const mm::ModelManifest& m = mm::load_builtin_manifest();
    // Repeated calls return the same object, which is what lets callers keep pointers and
    // references into it.
    EXPECT_EQ(&m, &mm::load_builtin_manifest());
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(m.selection_thresholds.vram_gpu_mb, 6144u);
    EXPECT_EQ(m.selection_thresholds.vram_whisper_mb, 4000u);
    EXPECT_EQ(m.selection_thresholds.vram_tier_high_mb, 5632u);
    EXPECT_EQ(m.selection_thresholds.ram_4b_gb, 12u);
    EXPECT_EQ(m.selection_thresholds.ram_1_7b_gb, 8u);
    // Exact comparison of these doubles is sound because -122.0 and 2.5 have exact binary forms.
    EXPECT_EQ(m.placement.cpu_route_base_mib, -122.0);
    EXPECT_EQ(m.placement.bytes_per_token, 2.5);
    EXPECT_EQ(m.placement.cpu_ubatch, 512u);
    EXPECT_EQ(m.placement.template_tokens_base, 64u);
    ASSERT_EQ(m.models.size(), 3u);

    const auto& big = m.models.at("qwen3-4b-instruct");
    EXPECT_EQ(big.expected_size, 2889514080u);
    EXPECT_EQ(big.technical_id, "Qwen3-4B-Instruct-2507-Q5_K_M");
    const auto& big_inf = mm::require_inference(big);
    EXPECT_EQ(big_inf.default_ctx_size, 32768u);
    // The larger model has no reduced context size; the 1.7B model below has one, 8192.
    EXPECT_FALSE(big_inf.minimal_ctx_size);
    EXPECT_EQ(big_inf.ngl_gpu, 99);
    EXPECT_EQ(big_inf.ngl_cpu, -1);
    EXPECT_EQ(big_inf.kv_cache_type, "q8_0");
    // Fatal, because the next two lines read through this optional.
    ASSERT_TRUE(big_inf.memory);
    EXPECT_EQ(big_inf.memory->weights_mib, 2750.0);
    EXPECT_EQ(big_inf.memory->n_layer, 36u);
    EXPECT_FALSE(mm::require_token_budgets(big).reduce_tokens_heavy);
    EXPECT_EQ(mm::require_token_budgets(big).max_chunk_tokens, 18000u);

    const auto& small = m.models.at("qwen3-1.7b-instruct");
    EXPECT_EQ(small.expected_size, 1257880128u);
    EXPECT_EQ(mm::require_inference(small).minimal_ctx_size, 8192u);
    EXPECT_EQ(mm::require_inference(small).memory->output_layer_mib, 243.5);
    EXPECT_EQ(mm::require_token_budgets(small).reduce_tokens_heavy, 6500u);

    const auto& whisper = mm::manifest_whisper_entry();
    // The speech entry is a reference into the same catalogue, not a copy.
    EXPECT_EQ(&whisper, &m.models.at("whisper-large-v3"));
    EXPECT_EQ(whisper.expected_size, 574041195u);
    // The speech model carries no language model settings, so require_inference and
    // require_token_budgets must not be called on it.
    EXPECT_FALSE(whisper.inference);
    EXPECT_FALSE(whisper.token_budgets);
    EXPECT_TRUE(whisper.aliases.empty());
}

// What the download and the checks rely on: each url names its own file over
// HTTPS, each digest is well formed, budgets are ordered, aliases are unique.
TEST(BuiltinManifest, EntriesAreConsistent)
{
    // Lives outside the loop so that an alias used by two different models is caught, not just one
    // repeated within a single entry.
    std::set<std::string> aliases;
    for (const auto& [id, entry] : mm::load_builtin_manifest().models) {
        SCOPED_TRACE(id);
        // rfind with start position 0 can match only at the front, so a result of 0 means "starts
        // with".
        EXPECT_EQ(entry.url.rfind("https://", 0), 0u);
        EXPECT_EQ(entry.url.substr(entry.url.rfind('/') + 1), entry.filename);
        ASSERT_EQ(entry.sha256.size(), 64u);
        // Only lower-case hex passes here; an upper-case digit would fail although it stands for
        // the same value.
        EXPECT_TRUE(std::all_of(entry.sha256.begin(), entry.sha256.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }));
        EXPECT_EQ(entry.category, entry.subdirectory);
        // Both optional blocks must be there for category "llm" and absent for the rest, so code
        // may decide by category whether to ask for them.
        EXPECT_EQ(entry.inference.has_value(), entry.category == "llm");
        EXPECT_EQ(entry.token_budgets.has_value(), entry.category == "llm");
        if (entry.token_budgets) {
            EXPECT_LE(entry.token_budgets->single_call_min, entry.token_budgets->single_call_max);
        }
        for (const auto& alias : entry.aliases) {
            // Lookup ignores ASCII case, so uniqueness has to be judged on the folded form:
            // "Qwen3-4B" and "qwen3-4b" would be the same alias.
            std::string folded = alias;
            std::transform(folded.begin(), folded.end(), folded.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // insert reports false in second when the folded alias was already taken.
            EXPECT_TRUE(aliases.insert(folded).second) << alias;
            // An alias equal to some model's id would make that name ambiguous.
            EXPECT_EQ(mm::load_builtin_manifest().models.count(alias), 0u) << alias;
        }
    }
}

// ---- the record mapping, on a small catalogue of our own -------------------

const std::string k_base = R"({
  "version": 1,
  "selection_thresholds": {"vram_gpu_mb": 6144, "vram_whisper_mb": 4000, "vram_tier_high_mb": 5632,
                           "ram_4b_gb": 12, "ram_1_7b_gb": 8},
  "placement": {"vram_margin_mib": 128, "cuda_overhead_mib": 240, "gpu_compute_mib": 320,
                "spill_free_floor_mib": 128, "cpu_compute_fa_mib": 320, "cpu_compute_nofa_base_mib": 64,
                "cpu_route_base_mib": -122, "cpu_ubatch": 512, "ram_margin_mib": 512,
                "ram_margin_cpu_4b_mib": 256, "ctx_step": 1024, "ctx_margin_tokens": 512,
                "ctx_output_reserve_max_tokens": 4096, "ctx_min": 4096, "bytes_per_token": 2.5,
                "template_tokens_per_message": 8, "template_tokens_base": 64},
  "models": {
    "lm": {"aliases": ["small"], "filename": "lm.gguf", "technical_id": "LM", "url": "https://example.org/lm.gguf",
           "expected_size": 10, "sha256": "ab", "category": "llm", "subdirectory": "llm",
           "inference": {"default_ctx_size": 4096, "minimal_ctx_size": null, "ngl_gpu": 99, "ngl_cpu": -1,
                         "thinking_model": false, "kv_cache_type": "q8_0",
                         "memory": {"n_layer": 2, "layer_mib_max": 1.5, "weights_mib": 2750.0,
                                    "output_layer_mib": 1, "kv_kib_per_token_layer_q8_0": 2.125,
                                    "kv_kib_per_token_layer_f16": 4.0, "n_head": 4}},
           "token_budgets": {"chunk_tokens": 1, "max_chunk_tokens": 2, "reduce_tokens": 3,
                             "single_call_factor": 4, "single_call_min": 5, "single_call_max": 6}},
    "speech": {"aliases": [], "filename": "speech.bin", "technical_id": "S", "url": "https://example.org/speech.bin",
               "expected_size": 20, "sha256": "cd", "category": "whisper", "subdirectory": "whisper"}
  }
})";

// Expected at the very start of each parse error; the cases list only the part that differs.
const std::string k_prefix = "model-manifest.json is malformed — this is a build-time error: ";

// Returns a copy of the text with the first occurrence of from replaced. A search text that is not
// found fails the test, as the case would otherwise run on unchanged JSON and prove nothing. Since
// only the first match changes, from must be specific enough to hit the intended entry.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // For example, "\"expected_size\": 10" is found in "lm", the first model, and "speech" with
    // its 20 stays as it was.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

struct MappingCase {
    std::string name;
    std::string from;  // text of k_base to replace (empty: unchanged)
    std::string to;
    std::string error;  // empty: accepted; else a part of the error after the prefix
};

// Each row makes one edit to k_base. Unknown keys are refused in the placement and memory records
// but ignored in the root, the thresholds, the model entries and the token budgets. Numbers are
// strict: 10.0 is no integer, 4294967296 is one above the u32 maximum and 2147483648 one above
// that of i32, yet a plain 1 may fill a floating point field.
TEST(ManifestMapping, FollowsTheStrictRules)
{
    // Some replacements open a key named "unused" to take in the rest of the old text. With the
    // thresholds as an array, the remaining "ram_4b_gb" and "ram_1_7b_gb" land in that object, so
    // the JSON stays well formed and the array alone is under test.
    const std::vector<MappingCase> cases = {
        {"base text", "", "", ""},
        {"trailing white space", "\n}", "\n} \t\r\n", ""},
        {"trailing text", "\n}", "\n} x", "trailing characters"},
        {"extra key in PlacementConstants", "\"ctx_min\": 4096", "\"ctx_min\": 4096, \"extra\": 1",
         "unknown field `extra`, expected one of `vram_margin_mib`, `cuda_overhead_mib`"},
        {"extra key in MemoryProfile", "\"n_head\": 4", "\"n_head\": 4, \"n_kv_head\": 4",
         "unknown field `n_kv_head`, expected one of `n_layer`"},
        {"extra key in ModelEntry", "\"technical_id\": \"LM\"", "\"technical_id\": \"LM\", \"license\": \"x\"", ""},
        {"extra key in TokenBudgets", "\"chunk_tokens\": 1", "\"chunk_tokens\": 1, \"later\": 2", ""},
        {"extra key in the root", "\"version\": 1", "\"version\": 1, \"comment\": \"x\"", ""},
        {"extra key in SelectionThresholds", "\"ram_1_7b_gb\": 8", "\"ram_1_7b_gb\": 8, \"x\": 1", ""},
        {"entry without aliases", "\"aliases\": [], ", "", "missing field `aliases`"},
        {"entry with null inference", "\"subdirectory\": \"whisper\"",
         "\"subdirectory\": \"whisper\", \"inference\": null", ""},
        {"duplicate field in an entry", "\"filename\": \"lm.gguf\"",
         "\"filename\": \"lm.gguf\", \"filename\": \"other.gguf\"", "duplicate field `filename`"},
        {"duplicate field in the root", "\"version\": 1", "\"version\": 1, \"version\": 1", "duplicate field `version`"},
        {"integer written with a fraction", "\"expected_size\": 10", "\"expected_size\": 10.0",
         "invalid type: floating point `10.0`, expected u64"},
        {"fraction in a u32", "\"n_layer\": 2", "\"n_layer\": 2750.0", "expected u32"},
        {"negative unsigned", "\"ctx_step\": 1024", "\"ctx_step\": -1", "invalid value: integer `-1`, expected u32"},
        {"u32 overflow", "\"cpu_ubatch\": 512", "\"cpu_ubatch\": 4294967296", "expected u32"},
        {"i32 overflow", "\"ngl_gpu\": 99", "\"ngl_gpu\": 2147483648", "expected i32"},
        {"integer float field", "\"layer_mib_max\": 1.5", "\"layer_mib_max\": 1", ""},
        {"string for a number", "\"ram_4b_gb\": 12", "\"ram_4b_gb\": \"12\"", "invalid type: string \"12\", expected u64"},
        {"models not a map", "\"models\": {", "\"models\": [], \"unused\": {", "invalid type: sequence, expected a map"},
        {"aliases not a list", "\"aliases\": [\"small\"]", "\"aliases\": \"small\"", "expected a sequence"},
        {"thresholds as an array", "{\"vram_gpu_mb\": 6144, \"vram_whisper_mb\": 4000, \"vram_tier_high_mb\": 5632,",
         "[6144, 4000, 5632, 12, 8], \"unused\": {", ""},
        {"missing threshold", "\"ram_4b_gb\": 12, ", "", "missing field `ram_4b_gb`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.from.empty() ? k_base : replaced(k_base, c.from, c.to);
        auto parsed = mm::parse_manifest(text);
        if (c.error.empty()) {
            // The message is evaluated even on success, so error() may be read only when there is
            // one.
            EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().rfind(k_prefix, 0), 0u) << parsed.error();
            // Only a part is compared, which lets a row leave out the rest of a long message, such
            // as the full list of expected fields.
            EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
            // The position is checked for presence only; line and column would shift with each
            // edit of k_base.
            EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
        }
    }
}

// A repeated field is an error, but a repeated key in the models map is not: the later entry
// replaces the earlier one whole.
TEST(ManifestMapping, ARepeatedModelIdKeepsTheLaterEntry)
{
    // Puts a complete first "speech" entry in front of the original one, so the text holds
    // "first.bin" with size 1 and then "speech.bin" with size 20.
    std::string text = replaced(k_base, "\"speech\": {\"aliases\": [], \"filename\": \"speech.bin\"",
                                "\"speech\": {\"aliases\": [], \"filename\": \"first.bin\", \"technical_id\": \"S\", "
                                "\"url\": \"u\", \"expected_size\": 1, \"sha256\": \"x\", \"category\": \"whisper\", "
                                "\"subdirectory\": \"whisper\"}, \"speech\": {\"aliases\": [], \"filename\": \"speech.bin\"");
    auto parsed = mm::parse_manifest(text);
    ASSERT_TRUE(parsed) << parsed.error();
    // Two, not three: "lm" and the surviving "speech".
    ASSERT_EQ(parsed->models.size(), 2u);
    EXPECT_EQ(parsed->models.at("speech").filename, "speech.bin");
    EXPECT_EQ(parsed->models.at("speech").expected_size, 20u);
}

TEST(ManifestMapping, ReadsOptionalValuesAndEscapes)
{
    // The doubled backslashes leave the escapes in the JSON text, so it is the parser that has to
    // decode them.
    std::string text = replaced(k_base, "\"technical_id\": \"LM\"", "\"technical_id\": \"L\\u00e9\\n\"");
    auto parsed = mm::parse_manifest(text);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& lm = parsed->models.at("lm");
    // U+00E9 must come out as the two UTF-8 bytes C3 A9, and the escaped n as a real line feed.
    EXPECT_EQ(lm.technical_id, "L\xC3\xA9\n");
    // Written as null in k_base, which reads the same as a field left out.
    EXPECT_FALSE(lm.inference->minimal_ctx_size);
    EXPECT_FALSE(lm.token_budgets->reduce_tokens_heavy);  // absent
    EXPECT_EQ(lm.inference->memory->weights_mib, 2750.0);
    EXPECT_FALSE(parsed->models.at("speech").inference);
    // The id here is "speech", so the entry must be found by what it holds and not by a fixed id.
    EXPECT_EQ(&mm::manifest_whisper_entry(*parsed), &parsed->models.at("speech"));
    EXPECT_EQ(mm::manifest_canonical_id(*parsed, "SMALL"), "lm");
}

// Asking for a part that is not there ends the program with a message instead of returning an
// error, so callers must know the entry has it.
TEST(ManifestLookupDeathTest, MissingPartsStopTheProgram)
{
    // In this style the child process starts the test binary anew and runs this test up to the
    // death statement, which avoids forking a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Changing the category alone is enough to leave the catalogue without a speech model; the
    // text still parses.
    auto parsed = mm::parse_manifest(replaced(k_base, "\"category\": \"whisper\"", "\"category\": \"speech\""));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_DEATH((void)mm::manifest_whisper_entry(*parsed), "model-manifest.json must contain a whisper model");
    const auto& speech = parsed->models.at("speech");
    // The pattern is a regular expression matched against stderr, so the question mark has to be
    // escaped.
    EXPECT_DEATH((void)mm::require_inference(speech), "inference config missing — is this a non-LLM model\\?");
    EXPECT_DEATH((void)mm::require_token_budgets(speech), "token_budgets missing — is this a non-LLM model\\?");
}

TEST(ManifestLookup, AnEmptyCatalogueResolvesNothing)
{
    mm::ModelManifest empty;
    EXPECT_EQ(mm::manifest_get_model(empty, "lm"), nullptr);
    // An empty name on an empty catalogue gives no id, rather than a default one.
    EXPECT_FALSE(mm::manifest_canonical_id(empty, ""));
}

} // namespace
