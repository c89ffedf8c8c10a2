/*
 * Turns the catalogue text into typed structures and answers lookups on them. Parsing runs top
 * down: parse_manifest builds the JSON tree, read_manifest hands each part to its own reader, and
 * the first error travels back up through TRY, so a partly filled catalogue is not returned. The
 * lookups by name go through resolve, which settles ids and aliases in one place. The overloads
 * without a catalogue argument use the built-in one, which is parsed on first use and then shared
 * read-only. Errors in a caller's own text come back as a Result, while defects in the built-in
 * text end the process.
 */
#include "model_manifest/model_manifest.h"

#include "common/diag.h"
#include "common/json/json.h"

#include <cstdlib>
#include <utility>

namespace scribolant::model_manifest {

namespace {

using json::Node;
using json::Read;
using json::Record;

// Prefix shared by both failure stages of parse_manifest; the reader's own error follows after a
// colon.
constexpr std::string_view k_malformed = "model-manifest.json is malformed — this is a build-time error";

// A defect of the built-in text or of a caller's assumption about it; there
// is nothing sensible to continue with.
[[noreturn]] void stop_program(std::string_view message)
{
    // The message goes out first because abort ends the process without running destructors or
    // exit handlers.
    diag::err(message);
    std::abort();
}

// Words the expectation by count: two fields give "expected `a` or `b`", three give "expected one
// of `a`, `b`, `c`".
std::string quoted_list(const std::vector<std::string_view>& fields)
{
    auto quote = [](std::string_view f) { return "`" + std::string(f) + "`"; };
    if (fields.empty())
        return "there are no fields";
    if (fields.size() == 1)
        return "expected " + quote(fields[0]);
    if (fields.size() == 2)
        return "expected " + quote(fields[0]) + " or " + quote(fields[1]);
    std::string text = "expected one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += quote(fields[i]);
    }
    return text;
}

// Records whose every key must be known: the first undeclared key, in the
// order of the text, is an error naming it and the keys that are expected.
// Repeats are left to Record::open, which names them.
Read<Ok> refuse_unknown_fields(const Node& node, const std::vector<std::string_view>& fields)
{
    // A node of the wrong type passes here on purpose; Record::open, called next, is left to
    // report it.
    if (!node.is_object())
        return Ok{};
    for (std::size_t i = 0; i < node.size(); ++i) {
        bool known = false;
        for (auto field : fields)
            known = known || field == node.key(i);
        if (!known) {
            return Err(json::Error{"unknown field `" + std::string(node.key(i)) + "`, " + quoted_list(fields),
                                   node.key_end(i)});
        }
    }
    return Ok{};
}

// Turns a field without a non-null value into an empty optional. A value that is present but does
// not read is still an error, so a typing mistake in the text is not mistaken for "not set".
template <typename T, typename Reader>
Read<std::optional<T>> read_optional(const Record& rec, std::string_view field, Reader reader)
{
    const Node* node = rec.optional_non_null(field);
    if (!node)
        return std::optional<T>{};
    return std::optional<T>(TRY(reader(*node)));
}

Read<SelectionThresholds> read_thresholds(const Node& node)
{
    auto rec = TRY(Record::open(node, "struct SelectionThresholds",
                                {"vram_gpu_mb", "vram_whisper_mb", "vram_tier_high_mb", "ram_4b_gb", "ram_1_7b_gb"}));
    SelectionThresholds t;
    // The inner TRY fetches the field's node and the outer one reads the number; either failure
    // leaves the function at once, dropping the half-filled struct.
    t.vram_gpu_mb = TRY(json::read_u64(*TRY(rec.required("vram_gpu_mb"))));
    t.vram_whisper_mb = TRY(json::read_u64(*TRY(rec.required("vram_whisper_mb"))));
    t.vram_tier_high_mb = TRY(json::read_u64(*TRY(rec.required("vram_tier_high_mb"))));
    t.ram_4b_gb = TRY(json::read_u64(*TRY(rec.required("ram_4b_gb"))));
    t.ram_1_7b_gb = TRY(json::read_u64(*TRY(rec.required("ram_1_7b_gb"))));
    return t;
}

Read<PlacementConstants> read_placement(const Node& node)
{
    const std::vector<std::string_view> fields = {
        "vram_margin_mib",   "cuda_overhead_mib",
        "gpu_compute_mib",   "spill_free_floor_mib",
        "cpu_compute_fa_mib", "cpu_compute_nofa_base_mib",
        "cpu_route_base_mib", "cpu_ubatch",
        "ram_margin_mib",    "ram_margin_cpu_4b_mib",
        "ctx_step",          "ctx_margin_tokens",
        "ctx_output_reserve_max_tokens", "ctx_min",
        "bytes_per_token",   "template_tokens_per_message",
        "template_tokens_base"};
    // Runs before the fields are read, so a misspelled key is reported by its own name instead of
    // as the absence of the right one.
    TRY(refuse_unknown_fields(node, fields));
    auto rec = TRY(Record::open(node, "struct PlacementConstants", fields));
    // The explicit return types let TRY return an error from inside the lambda; the TRY at each
    // call below then passes it on. Both lambdas hold rec by reference and must not outlive this
    // function.
    auto f64 = [&](std::string_view f) -> Read<double> { return json::read_f64(*TRY(rec.required(f))); };
    auto u32 = [&](std::string_view f) -> Read<std::uint32_t> { return json::read_u32(*TRY(rec.required(f))); };
    PlacementConstants p;
    p.vram_margin_mib = TRY(f64("vram_margin_mib"));
    p.cuda_overhead_mib = TRY(f64("cuda_overhead_mib"));
    p.gpu_compute_mib = TRY(f64("gpu_compute_mib"));
    p.spill_free_floor_mib = TRY(f64("spill_free_floor_mib"));
    p.cpu_compute_fa_mib = TRY(f64("cpu_compute_fa_mib"));
    p.cpu_compute_nofa_base_mib = TRY(f64("cpu_compute_nofa_base_mib"));
    // Read as a double because this figure is negative, -122 in the built-in text; an unsigned
    // read could not hold it.
    p.cpu_route_base_mib = TRY(f64("cpu_route_base_mib"));
    p.cpu_ubatch = TRY(u32("cpu_ubatch"));
    p.ram_margin_mib = TRY(f64("ram_margin_mib"));
    p.ram_margin_cpu_4b_mib = TRY(f64("ram_margin_cpu_4b_mib"));
    p.ctx_step = TRY(u32("ctx_step"));
    p.ctx_margin_tokens = TRY(u32("ctx_margin_tokens"));
    p.ctx_output_reserve_max_tokens = TRY(u32("ctx_output_reserve_max_tokens"));
    p.ctx_min = TRY(u32("ctx_min"));
    p.bytes_per_token = TRY(f64("bytes_per_token"));
    p.template_tokens_per_message = TRY(u32("template_tokens_per_message"));
    p.template_tokens_base = TRY(u32("template_tokens_base"));
    return p;
}

Read<MemoryProfile> read_memory(const Node& node)
{
    // One list serves both the unknown-key check and Record::open, so a new field has to be added
    // here as well as read below.
    const std::vector<std::string_view> fields = {"n_layer", "layer_mib_max", "weights_mib", "output_layer_mib",
                                                  "kv_kib_per_token_layer_q8_0", "kv_kib_per_token_layer_f16",
                                                  "n_head"};
    TRY(refuse_unknown_fields(node, fields));
    auto rec = TRY(Record::open(node, "struct MemoryProfile", fields));
    MemoryProfile m;
    m.n_layer = TRY(json::read_u32(*TRY(rec.required("n_layer"))));
    m.layer_mib_max = TRY(json::read_f64(*TRY(rec.required("layer_mib_max"))));
    m.weights_mib = TRY(json::read_f64(*TRY(rec.required("weights_mib"))));
    m.output_layer_mib = TRY(json::read_f64(*TRY(rec.required("output_layer_mib"))));
    m.kv_kib_per_token_layer_q8_0 = TRY(json::read_f64(*TRY(rec.required("kv_kib_per_token_layer_q8_0"))));
    m.kv_kib_per_token_layer_f16 = TRY(json::read_f64(*TRY(rec.required("kv_kib_per_token_layer_f16"))));
    m.n_head = TRY(json::read_u32(*TRY(rec.required("n_head"))));
    return m;
}

Read<InferenceConfig> read_inference(const Node& node)
{
    auto rec = TRY(Record::open(node, "struct InferenceConfig",
                                {"default_ctx_size", "minimal_ctx_size", "ngl_gpu", "ngl_cpu", "thinking_model",
                                 "kv_cache_type", "memory"}));
    InferenceConfig c;
    c.default_ctx_size = TRY(json::read_u32(*TRY(rec.required("default_ctx_size"))));
    // The built-in text shows both cases: null for the 4B model gives an empty optional, 8192 for
    // the 1.7B model gives that value.
    c.minimal_ctx_size = TRY(read_optional<std::uint32_t>(rec, "minimal_ctx_size",
                                                          [](const Node& n) { return json::read_u32(n); }));
    // Both layer settings are signed, since the catalogue uses -1 as well as 99.
    c.ngl_gpu = TRY(json::read_i32(*TRY(rec.required("ngl_gpu"))));
    c.ngl_cpu = TRY(json::read_i32(*TRY(rec.required("ngl_cpu"))));
    c.thinking_model = TRY(json::read_bool(*TRY(rec.required("thinking_model"))));
    c.kv_cache_type = TRY(json::read_string(*TRY(rec.required("kv_cache_type"))));
    c.memory = TRY(read_optional<MemoryProfile>(rec, "memory", read_memory));
    return c;
}

Read<TokenBudgets> read_budgets(const Node& node)
{
    auto rec = TRY(Record::open(node, "struct TokenBudgets",
                                {"chunk_tokens", "max_chunk_tokens", "reduce_tokens", "reduce_tokens_heavy",
                                 "single_call_factor", "single_call_min", "single_call_max"}));
    TokenBudgets b;
    b.chunk_tokens = TRY(json::read_u32(*TRY(rec.required("chunk_tokens"))));
    // The only 64-bit figure among the budgets, matching the type of its field.
    b.max_chunk_tokens = TRY(json::read_u64(*TRY(rec.required("max_chunk_tokens"))));
    b.reduce_tokens = TRY(json::read_u32(*TRY(rec.required("reduce_tokens"))));
    b.reduce_tokens_heavy = TRY(read_optional<std::uint32_t>(rec, "reduce_tokens_heavy",
                                                             [](const Node& n) { return json::read_u32(n); }));
    b.single_call_factor = TRY(json::read_u32(*TRY(rec.required("single_call_factor"))));
    b.single_call_min = TRY(json::read_u32(*TRY(rec.required("single_call_min"))));
    b.single_call_max = TRY(json::read_u32(*TRY(rec.required("single_call_max"))));
    return b;
}

Read<ModelEntry> read_entry(const Node& node)
{
    auto rec = TRY(Record::open(node, "struct ModelEntry",
                                {"aliases", "filename", "technical_id", "url", "expected_size", "sha256", "category",
                                 "subdirectory", "inference", "token_budgets"}));
    ModelEntry e;
    // The list itself is required even when a model has no aliases; the speech model gives an
    // empty one.
    e.aliases = TRY(json::read_string_list(*TRY(rec.required("aliases"))));
    e.filename = TRY(json::read_string(*TRY(rec.required("filename"))));
    e.technical_id = TRY(json::read_string(*TRY(rec.required("technical_id"))));
    e.url = TRY(json::read_string(*TRY(rec.required("url"))));
    e.expected_size = TRY(json::read_u64(*TRY(rec.required("expected_size"))));
    // Text fields are stored as written, without a check of their form; model_status_task
    // lower-cases the digest for its own comparison.
    e.sha256 = TRY(json::read_string(*TRY(rec.required("sha256"))));
    e.category = TRY(json::read_string(*TRY(rec.required("category"))));
    e.subdirectory = TRY(json::read_string(*TRY(rec.required("subdirectory"))));
    // The speech model has null for this and for the token budgets, so both stay empty there and
    // the require_ functions must not be called on it.
    e.inference = TRY(read_optional<InferenceConfig>(rec, "inference", read_inference));
    e.token_budgets = TRY(read_optional<TokenBudgets>(rec, "token_budgets", read_budgets));
    return e;
}

// A map, not a record: a model id given twice is no error, the later entry
// replaces the earlier one.
Read<std::unordered_map<std::string, ModelEntry>> read_models(const Node& node)
{
    // No Record::open guards this node, so the type is checked here before keys and items are
    // walked.
    if (!node.is_object())
        return Err(json::invalid_type(node, "a map"));
    std::unordered_map<std::string, ModelEntry> models;
    // Key i belongs to item i. Each entry is read in full before it is stored, so a broken entry
    // fails the whole load even if a later one has the same id.
    for (std::size_t i = 0; i < node.size(); ++i)
        models.insert_or_assign(std::string(node.key(i)), TRY(read_entry(node.items()[i])));
    return models;
}

Read<ModelManifest> read_manifest(const Node& node)
{
    auto rec = TRY(Record::open(node, "struct ModelManifest",
                                {"version", "selection_thresholds", "placement", "models"}));
    ModelManifest m;
    m.version = TRY(json::read_u32(*TRY(rec.required("version"))));
    m.selection_thresholds = TRY(read_thresholds(*TRY(rec.required("selection_thresholds"))));
    m.placement = TRY(read_placement(*TRY(rec.required("placement"))));
    m.models = TRY(read_models(*TRY(rec.required("models"))));
    return m;
}

// Folds only A to Z, independent of locale; other bytes, including those of UTF-8 letters, must
// match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // Equal lengths are also what makes indexing b with a's positions valid below.
    if (a.size() != b.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The map entry a name reaches: its id byte for byte, else an alias.
const std::pair<const std::string, ModelEntry>* resolve(const ModelManifest& manifest, std::string_view name)
{
    if (manifest.models.empty())
        return nullptr;
    // An exact id is tried first, so it wins over an equal alias of another entry. With the
    // built-in catalogue "qwen3-4b-instruct" is found here and "QWEN3-4B" by alias below, while
    // "Qwen3-4B-Instruct" finds nothing, because ids are case-sensitive and no alias has that
    // text.
    if (auto it = manifest.models.find(std::string(name)); it != manifest.models.end())
        return &*it;
    // The walking order is not defined, so an alias shared by two entries could reach either;
    // aliases have to be unique across the catalogue.
    for (const auto& item : manifest.models) {
        for (const auto& alias : item.second.aliases) {
            if (equal_ignoring_ascii_case(alias, name))
                return &item;
        }
    }
    return nullptr;
}

} // namespace

Result<ModelManifest, std::string> parse_manifest(std::string_view text)
{
    // Two stages can fail: text that is not JSON stops here, and JSON of the wrong shape stops in
    // read_manifest.
    auto node = json::parse(text);
    if (!node)
        return Err(std::string(k_malformed) + ": " + node.error().text());
    auto manifest = read_manifest(*node);
    if (!manifest)
        return Err(std::string(k_malformed) + ": " + manifest.error().text());
    // Moves the catalogue out of the Result, so the map of models is not copied.
    return std::move(manifest).value();
}

const ModelManifest& load_builtin_manifest()
{
    // A function-local static: the first caller parses, callers arriving
    // meanwhile wait for it, later ones read the finished catalogue.
    static const ModelManifest manifest = [] {
        auto parsed = parse_manifest(builtin_manifest_text());
        // Stopping inside the initialiser means no caller ever gets a reference to an unfinished
        // catalogue.
        if (!parsed)
            stop_program(parsed.error());
        return std::move(parsed).value();
    }();
    return manifest;
}

// The pointer refers into the catalogue passed in, so that object must outlive it; do not pass a
// temporary.
const ModelEntry* manifest_get_model(const ModelManifest& manifest, std::string_view name)
{
    const auto* hit = resolve(manifest, name);
    return hit ? &hit->second : nullptr;
}

// Like the other overloads without a catalogue, this may trigger the first parse. Its pointer
// stays valid until the process ends.
const ModelEntry* manifest_get_model(std::string_view name)
{
    return manifest_get_model(load_builtin_manifest(), name);
}

// Gives the map key rather than the name asked for, so "qwen3-1.7b" becomes "qwen3-1.7b-instruct".
// Use it before comparing or storing ids, since one model can be reached by several names.
std::optional<std::string> manifest_canonical_id(const ModelManifest& manifest, std::string_view name)
{
    const auto* hit = resolve(manifest, name);
    if (!hit)
        return std::nullopt;
    return hit->first;
}

std::optional<std::string> manifest_canonical_id(std::string_view name)
{
    return manifest_canonical_id(load_builtin_manifest(), name);
}

// Copies the strings, so the result stays usable after the catalogue it came from is gone.
// Inference settings and token budgets are not included.
std::optional<ResolvedModel> manifest_lookup_owned(const ModelManifest& manifest, std::string_view name)
{
    const auto* hit = resolve(manifest, name);
    if (!hit)
        return std::nullopt;
    const ModelEntry& entry = hit->second;
    // The values are matched by position to the members of ResolvedModel. The first four are all
    // strings, so reordering either side would still compile but put a url where a filename
    // belongs.
    return ResolvedModel{hit->first, entry.url, entry.filename, entry.sha256, entry.expected_size};
}

std::optional<ResolvedModel> manifest_lookup_owned(std::string_view name)
{
    return manifest_lookup_owned(load_builtin_manifest(), name);
}

// Result i belongs to name i, and a name given twice appears twice. An empty list succeeds with an
// empty result; one unknown name discards the models already collected.
Result<std::vector<ResolvedModel>, std::string> manifest_lookup_many(const ModelManifest& manifest,
                                                                     const std::vector<std::string>& names)
{
    std::vector<ResolvedModel> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        auto model = manifest_lookup_owned(manifest, name);
        if (!model)
            return Err_text("Onbekend model");
        out.push_back(std::move(*model));
    }
    return out;
}

Result<std::vector<ResolvedModel>, std::string> manifest_lookup_many(const std::vector<std::string>& names)
{
    return manifest_lookup_many(load_builtin_manifest(), names);
}

const ModelEntry& manifest_whisper_entry(const ModelManifest& manifest)
{
    for (const auto& item : manifest.models) {
        // Matches the category text exactly, not the model id, so the speech model can be renamed
        // without touching this function.
        if (item.second.category == "whisper")
            return item.second;
    }
    // No return is needed after this call, because stop_program is declared noreturn.
    stop_program("model-manifest.json must contain a whisper model");
}

const ModelEntry& manifest_whisper_entry()
{
    return manifest_whisper_entry(load_builtin_manifest());
}

// The reference points into the entry and lives only as long as it does. Where an entry may be a
// speech model, test entry.inference first, since the empty case ends the process.
const InferenceConfig& require_inference(const ModelEntry& entry)
{
    if (!entry.inference)
        stop_program("inference config missing — is this a non-LLM model?");
    return *entry.inference;
}

// Tested separately from the inference settings, because the reader accepts an entry that has one
// part without the other.
const TokenBudgets& require_token_budgets(const ModelEntry& entry)
{
    if (!entry.token_budgets)
        stop_program("token_budgets missing — is this a non-LLM model?");
    return *entry.token_budgets;
}

} // namespace scribolant::model_manifest
