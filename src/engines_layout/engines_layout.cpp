/*
 * Turns a JSON declaration of the engine folders into checked absolute paths. The text is parsed
 * into plain structs, its folder and file names are vetted before they are joined to a path, and
 * the three folders on disk are then probed and listed. The probes do not stop at a finding but
 * collect it in one Flags value, and resolve_engines_layout ranks the findings at the end, so the
 * error reported depends on a fixed order and not on which probe ran first. Paths are handed out
 * only after the last of these tests has passed.
 */
#include "engines_layout/engines_layout.h"

#include "common/json/json.h"
#include "common/utf8.h"
#include "platform/executable_names.h"
#include "platform/folders.h"

#include <system_error>

namespace scribolant::engines_layout {

namespace fs = std::filesystem;

namespace {

// Parsed anew on each resolve that brings no declaration of its own, so an edit here must keep the
// keys that read_layout requires. A missing one makes each such resolve fail with
// DeclarationUnparsable, and a "layout" other than engines-v1 with UnknownLayoutId.
constexpr std::string_view kDeclaration = R"({
  "schema": "loader-layout/engines-v1",
  "layout": "engines-v1",
  "note": "WP-L loader trust-boundary. Deze declaratie is ingebouwd in het ondertekende uitvoerbare bestand en is tijdens het draaien de enige bron van alle drie mappen van de engines-v1-lay-out. Publicatie in een bin-manifest voor productie is uitsluitend een bouwstap. Relatieve paden t.o.v. de bundle-root (<exe_dir>/bin in productie).",
  "root_subdir": "bin",
  "llama": {
    "exe_dir": "engines",
    "server_exe": "llama-server.exe",
    "completion_exe": "llama-completion.exe",
    "cpu_backend_dir": "engines",
    "cuda_dir": "engines/cuda",
    "cuda_backend_modules": ["ggml-cuda.dll"],
    "runtime_trio": ["cudart64_12.dll", "cublas64_12.dll", "cublasLt64_12.dll"]
  },
  "whisper": {
    "cpu_exe_dir": "engines/whisper",
    "cuda_exe_dir": "engines/cuda",
    "exe": "whisper-cli.exe",
    "cuda_backend_modules": ["whisper-ggml-cuda.dll"],
    "runtime_trio": ["cudart64_12.dll", "cublas64_12.dll", "cublasLt64_12.dll"]
  },
  "hygiene": {
    "cpu_safe_dirs": ["engines", "engines/whisper"],
    "cuda_dir": "engines/cuda",
    "namespaces": {"engines": "ggml-", "engines/whisper": "whisper-ggml-"}
  }
}
)";

// These sentences become the detail of an error. display() puts the prefix of the error's kind in
// front, so they must read well after a colon. This one serves both for an unknown executable
// folder and for a missing "bin".
constexpr std::string_view kNoBinRoot = "geen bin-root gevonden — engines-v1-tree afwezig";
constexpr std::string_view kNoEngineDirs =
    "engines-v1-lay-out niet aanwezig (geen engines-dirs) — engines-v1 is sinds WP-B3 de enige ondersteunde lay-out";
constexpr std::string_view kPartialTree =
    "engines/ deels aanwezig maar niet de complete engines-v1-tree — geen stille default";
constexpr std::string_view kFileMissing =
    "engines-v1-dirs aanwezig maar een vereist engine/backend/trio-bestand ontbreekt";
constexpr std::string_view kCudaInCpuDir = "CUDA/cublas-DLL in een CPU-safe map (engines/ of engines/whisper/)";
constexpr std::string_view kDualRuntime = "engines/cuda/ bevat llama's CPU-runtime (dual-runtime-risico)";
constexpr std::string_view kNamespace = "ggml-naamruimte-schending tussen de mappen";
constexpr std::string_view kRedirect = "een gedeclareerde engine-dir wijst buiten zijn eigen map onder de root";
constexpr std::string_view kInventory = "fs-inventory faalde";
constexpr std::string_view kBinRootUnreadable = "bin-root metadata onleesbaar";

using Kind = EnginesLayoutError::Kind;

// Copies the view into the error, so the detail does not depend on the lifetime of the text it
// came from.
EnginesLayoutError error(Kind kind, std::string_view detail = {}) { return {kind, std::string(detail)}; }

// ---- reading the declaration ----------------------------------------------

json::Read<std::string> text_field(const json::Record& record, std::string_view key)
{
    // The inner TRY leaves with the error when the key is missing, so the pointer is dereferenced
    // only for a key that was found.
    return json::read_string(*TRY(record.required(key)));
}

json::Read<std::vector<std::string>> list_field(const json::Record& record, std::string_view key)
{
    return json::read_string_list(*TRY(record.required(key)));
}

// The first field that is missing or of the wrong type ends the read through TRY, so a half-filled
// struct never reaches the caller. The readers below work the same way.
json::Read<LlamaLayout> read_llama(const json::Node& node)
{
    auto r = TRY(json::Record::open(node, "struct LlamaLayout",
                                    {"exe_dir", "server_exe", "completion_exe", "cpu_backend_dir", "cuda_dir",
                                     "cuda_backend_modules", "runtime_trio"}));
    LlamaLayout out;
    out.exe_dir = TRY(text_field(r, "exe_dir"));
    out.server_exe = TRY(text_field(r, "server_exe"));
    out.completion_exe = TRY(text_field(r, "completion_exe"));
    out.cpu_backend_dir = TRY(text_field(r, "cpu_backend_dir"));
    out.cuda_dir = TRY(text_field(r, "cuda_dir"));
    out.cuda_backend_modules = TRY(list_field(r, "cuda_backend_modules"));
    out.runtime_trio = TRY(list_field(r, "runtime_trio"));
    return out;
}

json::Read<WhisperLayout> read_whisper(const json::Node& node)
{
    auto r = TRY(json::Record::open(node, "struct WhisperLayout",
                                    {"cpu_exe_dir", "cuda_exe_dir", "exe", "cuda_backend_modules", "runtime_trio"}));
    WhisperLayout out;
    out.cpu_exe_dir = TRY(text_field(r, "cpu_exe_dir"));
    out.cuda_exe_dir = TRY(text_field(r, "cuda_exe_dir"));
    out.exe = TRY(text_field(r, "exe"));
    out.cuda_backend_modules = TRY(list_field(r, "cuda_backend_modules"));
    out.runtime_trio = TRY(list_field(r, "runtime_trio"));
    return out;
}

// Unlike the other objects, "namespaces" has free keys, the folder names, so it is walked by index
// instead of being opened as a record with a fixed key list.
json::Read<HygieneRules> read_hygiene(const json::Node& node)
{
    auto r = TRY(json::Record::open(node, "struct HygieneRules", {"cpu_safe_dirs", "cuda_dir", "namespaces"}));
    HygieneRules out;
    out.cpu_safe_dirs = TRY(list_field(r, "cpu_safe_dirs"));
    out.cuda_dir = TRY(text_field(r, "cuda_dir"));
    const json::Node* map = TRY(r.required("namespaces"));
    // The loop below takes keys by index, which makes sense only for an object; an array or a text
    // must be refused first.
    if (!map->is_object())
        return Err(json::invalid_type(*map, "a map"));
    // A folder given twice keeps its last value.
    for (std::size_t i = 0; i < map->size(); ++i)
        out.namespaces[std::string(map->key(i))] = TRY(json::read_string(map->items()[i]));
    return out;
}

json::Read<EngineLayout> read_layout(const json::Node& node)
{
    auto r = TRY(json::Record::open(node, "struct EngineLayout",
                                    {"schema", "layout", "note", "root_subdir", "llama", "whisper", "hygiene"}));
    EngineLayout out;
    out.schema = TRY(text_field(r, "schema"));
    out.layout = TRY(text_field(r, "layout"));
    // The one optional key: when absent, the note stays empty, but a note that is present and not
    // a string still fails the whole declaration.
    if (const json::Node* note = r.optional("note"))
        out.note = TRY(json::read_string(*note));
    out.root_subdir = TRY(text_field(r, "root_subdir"));
    out.llama = TRY(read_llama(*TRY(r.required("llama"))));
    out.whisper = TRY(read_whisper(*TRY(r.required("whisper"))));
    out.hygiene = TRY(read_hygiene(*TRY(r.required("hygiene"))));
    return out;
}

// ---- safety of the declared texts -----------------------------------------

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Not empty, not absolute, every component a plain name. "." components
// after the first and empty ones (doubled or trailing separators) are
// skipped; a drive or UNC prefix, a leading separator, a leading "." or any
// ".." is unsafe.
bool is_safe_relative_dir(std::string_view text)
{
    // Tested before front() is used elsewhere: the empty text must be caught first, since front()
    // on an empty view is undefined.
    if (text.empty() || is_separator(text.front()))
        return false;
    // Catches drive forms such as "C:engines", which hold no leading separator and would pass the
    // component walk.
    if (text.size() >= 2 && text[1] == ':')
        return false;
    bool first = true;
    std::size_t start = 0;
    // The bound is inclusive so that the walk also visits the piece after a trailing separator.
    // "engines/" gives "engines" (0 to 7), then an empty piece at 8, and stops at 9.
    // "engines/../x" gives "engines" and then "..", which is refused wherever it stands.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        const std::string_view part = text.substr(start, end - start);
        if (part == "..")
            return false;
        if (part == "." && first)
            return false;
        // Only a non-empty piece ends the search for the first component, so the "." rule applies
        // to the first real one: "./engines" is refused, "engines/./cuda" is accepted.
        if (!part.empty())
            first = false;
        start = end + 1;
    }
    return true;
}

// The name must be a single component, because it is later joined to a folder: a separator or ".."
// could lead out of that folder, and an empty name would denote the folder itself.
bool is_safe_file_name(std::string_view name)
{
    return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && name != "..";
}

// ---- the disk -------------------------------------------------------------

bool is_not_found(const std::error_code& ec)
{
    // The second code arises when a parent is a plain file. If bin/engines is a file, asking for
    // bin/engines/cuda gives not_a_directory, which means the folder is absent and not that the
    // disk is unreadable.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Links followed. Not found: false; any other error: false and the flag.
bool exists_checked(const fs::path& path, fs::file_type wanted, bool& inventory_failed)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        if (!is_not_found(ec))
            inventory_failed = true;
        return false;
    }
    // An entry of another type counts as absent without raising the flag: a file where a folder is
    // declared ends as a tree mismatch, not as an inventory failure. As links are followed, a
    // library that is a link to a regular file counts as present.
    return status.type() == wanted;
}

bool dir_exists_checked(const fs::path& path, bool& inventory_failed)
{
    return exists_checked(path, fs::file_type::directory, inventory_failed);
}

bool file_exists_checked(const fs::path& path, bool& inventory_failed)
{
    return exists_checked(path, fs::file_type::regular, inventory_failed);
}

// The names of a folder's entries, each fully lower-cased; fails when the
// folder cannot be opened or an entry cannot be read.
Result<std::vector<std::string>, std::error_code> list_dir_names_lowercase(const fs::path& dir)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return Err(ec);
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Lower-casing here lets the name rules below compare against lower-case words alone; a
        // rule fed from elsewhere would need the same folding.
        names.push_back(utf8::to_lower(it->path().filename().string()));
    }
    // A failed increment leaves the iterator at its end, so the loop stops just as it does after
    // the last entry. Only ec tells the two apart; without this test a partly read folder would
    // pass for a complete one.
    if (ec)
        return Err(ec);
    return names;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The hygiene rules, with ".dll" and the ggml library names in this
// platform's form (libggml.so, libggml-cpu-*.so, libwhisper-ggml-*.so).
bool is_library(std::string_view name) { return platform::is_shared_library_name(name); }

// The library test comes first because a listing also returns subfolders: engines/ holds a folder
// named "cuda", which contains the word but must not count as a CUDA library.
bool is_cuda_library(std::string_view name)
{
    return is_library(name) && (contains(name, "cuda") || contains(name, "cublas"));
}

// Two exact names and one prefix, so that CPU variants such as "ggml-cpu-" builds are caught while
// the CUDA back end ggml-cuda, which has to be in the CUDA folder, does not match.
bool is_llama_cpu_runtime(std::string_view name)
{
    return name == platform::native_library_name("ggml.dll") || name == platform::native_library_name("ggml-base.dll") ||
           (name.starts_with(platform::native_library_prefix("ggml-cpu")) && is_library(name));
}

bool is_manifest_or_ggml_json(std::string_view name)
{
    return ends_with(name, ".manifest") || (contains(name, "ggml") && ends_with(name, ".json"));
}

// Findings of all probes on one tree. A flag is only ever raised, never cleared, so the probes may
// run in any order and several may raise the same one. Inventory means that the disk could not be
// read reliably, which makes the other flags incomplete.
struct Flags {
    bool inventory = false;
    bool redirect = false;
    bool cpu_dir = false;
    bool dual_runtime = false;
    bool name_space = false;
};

// Selects which names are out of place in a folder: CUDA libraries in the two CPU folders, llama's
// CPU runtime in the other two, whisper's libraries in llama's folder.
enum class FolderRole { Llama, Whisper, Cuda };

void scan_folder(const fs::path& dir, FolderRole role, Flags& flags)
{
    auto names = list_dir_names_lowercase(dir);
    if (!names) {
        // An unlisted folder yields no names, so without this flag it would look as if it held
        // nothing forbidden.
        flags.inventory = true;
        return;
    }
    const std::string whisper_prefix = platform::native_library_prefix("whisper-ggml");
    for (const std::string& name : *names) {
        switch (role) {
        case FolderRole::Llama:
            // The |= keeps a finding from an earlier name or folder; a plain assignment would let
            // the last name decide.
            flags.cpu_dir |= is_cuda_library(name);
            flags.name_space |= name.starts_with(whisper_prefix) || is_manifest_or_ggml_json(name);
            break;
        case FolderRole::Whisper:
            flags.cpu_dir |= is_cuda_library(name);
            flags.name_space |= is_llama_cpu_runtime(name) || is_manifest_or_ggml_json(name);
            break;
        case FolderRole::Cuda:
            // The same names that break the namespace rule in whisper's folder raise a flag of
            // their own here, so the caller can report the risk of two runtimes instead of a
            // general naming clash.
            flags.dual_runtime |= is_llama_cpu_runtime(name);
            flags.name_space |= is_manifest_or_ggml_json(name);
            break;
        }
    }
}

// The folder's own entry (links not followed): a link is a redirect.
void check_own_entry(const fs::path& dir, Flags& flags)
{
    // symlink_status looks at the entry itself, where status would report the link's target. A
    // dangling link therefore counts as absent in dir_exists_checked but still raises redirect
    // here, and redirect is reported ahead of a missing folder. An absent entry is left to the
    // existence tests.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (ec) {
        if (!is_not_found(ec))
            flags.inventory = true;
        return;
    }
    if (status.type() == fs::file_type::symlink)
        flags.redirect = true;
}

// Stops at the first missing name, since one is enough to refuse the tree. An empty list gives
// true.
bool all_files_exist(const fs::path& dir, const std::vector<std::string>& names, bool& inventory_failed)
{
    for (const std::string& name : names)
        if (!file_exists_checked(dir / platform::native_library_name(name), inventory_failed))
            return false;
    return true;
}

} // namespace

std::string EnginesLayoutError::display() const
{
    switch (kind) {
    case Kind::DeclarationUnparsable:
        return "engines-v1 lay-out-declaratie parseert niet";
    case Kind::UnknownLayoutId:
        return "engines-v1 lay-out-declaratie heeft een onbekende layout-id";
    case Kind::UnsafeDeclaredPath:
        return "onveilig gedeclareerd pad (absoluut of '..'): " + detail;
    case Kind::TreeMismatch:
        return "engines-v1 tree-mismatch: " + detail;
    case Kind::HygieneViolation:
        return "engines-v1 hygiëne-schending: " + detail;
    case Kind::DirRedirectRefused:
        return "engines-v1 dir-omleiding geweigerd: " + detail;
    case Kind::FsInventoryFailed:
        return "engines-v1 fs-inventory-fout: " + detail;
    }
    // Reached only when kind holds a value outside the enumeration; the switch has no default.
    return {};
}

std::string engines_layout_error_display(const EnginesLayoutError& error) { return error.display(); }

std::string_view builtin_engines_declaration() { return kDeclaration; }

// Bad syntax and a wrong shape give the same error kind, without a detail. The result owns its
// strings, so the text may go away afterwards.
Result<EngineLayout, EnginesLayoutError> parse_engine_layout(std::string_view text)
{
    auto node = json::parse(text);
    if (!node)
        return Err(error(Kind::DeclarationUnparsable));
    auto layout = read_layout(*node);
    if (!layout)
        return Err(error(Kind::DeclarationUnparsable));
    return std::move(layout).value();
}

Result<ResolvedEngines, EnginesLayoutError> resolve_engines_layout(const ResolveOptions& options)
{
    // Held by value for the whole call, because the loops below collect pointers into it.
    const EngineLayout decl =
        TRY(parse_engine_layout(options.declaration.empty() ? kDeclaration : options.declaration));
    if (decl.layout != "engines-v1")
        return Err(error(Kind::UnknownLayoutId));

    // Vetting must come before any join: with operator/ an absolute right side replaces the left
    // one, so bin_root / "/x" would be "/x", and ".." would climb out of the root. The first
    // offending text becomes the detail.
    for (const std::string* dir : {&decl.root_subdir, &decl.llama.exe_dir, &decl.llama.cpu_backend_dir,
                                   &decl.llama.cuda_dir, &decl.whisper.cpu_exe_dir, &decl.whisper.cuda_exe_dir,
                                   &decl.hygiene.cuda_dir})
        if (!is_safe_relative_dir(*dir))
            return Err(error(Kind::UnsafeDeclaredPath, *dir));
    // Pointers to the names, gathered so that one loop can apply one rule to single names and
    // lists alike. They stay valid because decl is const and outlives them.
    std::vector<const std::string*> names = {&decl.llama.server_exe, &decl.llama.completion_exe, &decl.whisper.exe};
    for (const auto* list : {&decl.llama.cuda_backend_modules, &decl.llama.runtime_trio,
                             &decl.whisper.cuda_backend_modules, &decl.whisper.runtime_trio})
        for (const std::string& name : *list)
            names.push_back(&name);
    for (const std::string* name : names)
        if (!is_safe_file_name(*name))
            return Err(error(Kind::UnsafeDeclaredPath, *name));

    const fs::path exe_dir = options.exe_dir.empty() ? platform::exe_dir() : options.exe_dir;
    // Joining "bin" to an empty path would give a path relative to the working folder, so an
    // unknown executable folder must end here.
    if (exe_dir.empty())
        return Err(error(Kind::TreeMismatch, kNoBinRoot));
    const fs::path bin_root = exe_dir / "bin";
    {
        // Unreadable and absent are told apart: a permission error is an inventory failure, while
        // a missing bin, or a bin that is no folder, is a tree mismatch.
        std::error_code ec;
        const fs::file_status status = fs::status(bin_root, ec);
        if (ec && !is_not_found(ec))
            return Err(error(Kind::FsInventoryFailed, kBinRootUnreadable));
        if (ec || status.type() != fs::file_type::directory)
            return Err(error(Kind::TreeMismatch, kNoBinRoot));
    }

    Flags flags;
    const fs::path llama_dir = bin_root / decl.llama.exe_dir;
    const fs::path whisper_dir = bin_root / decl.whisper.cpu_exe_dir;
    const fs::path cuda_dir = bin_root / decl.llama.cuda_dir;
    const bool llama_exists = dir_exists_checked(llama_dir, flags.inventory);
    const bool whisper_exists = dir_exists_checked(whisper_dir, flags.inventory);
    const bool cuda_exists = dir_exists_checked(cuda_dir, flags.inventory);

    for (const fs::path* dir : {&llama_dir, &whisper_dir, &cuda_dir})
        check_own_entry(*dir, flags);

    // A folder reached through a link higher up (or named otherwise than
    // declared) ends somewhere else than where the declaration puts it.
    if (cuda_exists && !flags.inventory) {
        // Covers what check_own_entry cannot see. If bin/engines links to /opt/x, the entry
        // /opt/x/cuda is a plain folder, but its canonical path differs from the real root plus
        // "engines/cuda". The root is made canonical too, so a link at or above bin itself is no
        // redirect.
        std::error_code root_ec;
        std::error_code cuda_ec;
        const fs::path real_root = fs::canonical(bin_root, root_ec);
        const fs::path real_cuda = fs::canonical(cuda_dir, cuda_ec);
        if (root_ec || cuda_ec)
            flags.inventory = true;
        else if (real_cuda != (real_root / decl.llama.cuda_dir).lexically_normal())
            flags.redirect = true;
    }

    // The results are joined with &= and not &&, so a missing file does not skip the later probes,
    // which may still raise the inventory flag. Files in an absent folder just count as missing;
    // the folder tests further down report that case first.
    bool files_present = file_exists_checked(llama_dir / platform::native_executable_name(decl.llama.server_exe),
                                             flags.inventory);
    files_present &= file_exists_checked(whisper_dir / platform::native_executable_name(decl.whisper.exe),
                                         flags.inventory);
    files_present &= file_exists_checked(cuda_dir / platform::native_executable_name(decl.whisper.exe),
                                         flags.inventory);
    files_present &= all_files_exist(cuda_dir, decl.llama.cuda_backend_modules, flags.inventory);
    files_present &= all_files_exist(cuda_dir, decl.llama.runtime_trio, flags.inventory);

    // Absent folders are skipped, as listing one would fail and turn a plain tree mismatch into an
    // inventory failure.
    if (llama_exists)
        scan_folder(llama_dir, FolderRole::Llama, flags);
    if (whisper_exists)
        scan_folder(whisper_dir, FolderRole::Whisper, flags);
    if (cuda_exists)
        scan_folder(cuda_dir, FolderRole::Cuda, flags);

    // From here on the order is the ranking. Unreadable comes first because no other finding can
    // be relied on then, next redirects, then absent folders and files, and the contents last.
    // Moving a test changes which sentence callers show for a tree with several faults.
    if (flags.inventory)
        return Err(error(Kind::FsInventoryFailed, kInventory));
    if (flags.redirect)
        return Err(error(Kind::DirRedirectRefused, kRedirect));
    // With the built-in declaration the other two folders lie below engines/, so a missing
    // engines/ gives the "no engine folders" sentence. The partial one applies here when a
    // declaration places them elsewhere and one is found.
    if (!llama_exists)
        return Err(error(Kind::TreeMismatch, whisper_exists || cuda_exists ? kPartialTree : kNoEngineDirs));
    if (!whisper_exists || !cuda_exists)
        return Err(error(Kind::TreeMismatch, kPartialTree));
    if (!files_present)
        return Err(error(Kind::TreeMismatch, kFileMissing));
    if (flags.cpu_dir)
        return Err(error(Kind::HygieneViolation, kCudaInCpuDir));
    if (flags.dual_runtime)
        return Err(error(Kind::HygieneViolation, kDualRuntime));
    if (flags.name_space)
        return Err(error(Kind::HygieneViolation, kNamespace));

    // The paths are the joined ones, not the canonical ones. The declaration travels along because
    // engine_module_expectations later takes its library names from it.
    ResolvedEngines out;
    out.bin_root = bin_root;
    out.llama_exe_dir = llama_dir;
    out.llama_cuda_dir = cuda_dir;
    out.llama_server_exe = llama_dir / platform::native_executable_name(decl.llama.server_exe);
    out.llama_completion_exe = llama_dir / platform::native_executable_name(decl.llama.completion_exe);
    out.whisper_cpu_exe = whisper_dir / platform::native_executable_name(decl.whisper.exe);
    out.whisper_cuda_exe = bin_root / decl.whisper.cuda_exe_dir / platform::native_executable_name(decl.whisper.exe);
    out.declaration = decl;
    return out;
}

} // namespace scribolant::engines_layout
