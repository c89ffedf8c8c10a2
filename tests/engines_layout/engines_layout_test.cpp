/*
 * Builds a small engine tree in a temporary folder, lets resolve_engines_layout judge it and
 * compares either the resolved paths or the whole error sentence. The two table tests give each
 * row a new healthy tree; one table then damages the tree, the other changes the text of the
 * declaration. An empty expected string in a row means that resolving must succeed. Because the
 * sentences are compared in full, a change of wording in the resolver fails here just as a change
 * of verdict does.
 */
#include "engines_layout/engines_layout.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <functional>

using namespace scribolant;
using namespace scribolant::engines_layout;
namespace fs = std::filesystem;

namespace {

using Kind = EnginesLayoutError::Kind;

// Creates the parent folders first, so a caller can name a file in a folder that does not exist
// yet. One byte of content is enough: the healthy tree consists of such files and still has to
// resolve.
void touch(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    scribolant::testing::write_file(path, "x");
}

// A complete, clean tree below <exe_dir>/bin.
fs::path healthy_tree()
{
    const fs::path exe_dir = scribolant::testing::make_temp_dir("exe");
    const fs::path bin = exe_dir / "bin";
    // The tree has no llama-completion, although the resolver reports a path for it, so that
    // file's absence must not count as damage. The names are the Linux ones, while the declaration
    // says llama-server.exe or cudart64_12.dll; the resolver has to translate between the two.
    touch(bin / "engines/llama-server");
    touch(bin / "engines/libggml.so");
    touch(bin / "engines/libggml-cpu-haswell.so");
    touch(bin / "engines/whisper/whisper-cli");
    touch(bin / "engines/whisper/libwhisper-ggml-base.so");
    // Both CUDA back ends, ggml's and whisper's, share this folder with one set of runtime
    // libraries, and that mix is accepted. It is a CPU or base library of ggml in here that leads
    // to the dual-runtime sentence.
    for (const char* name : {"whisper-cli", "libggml-cuda.so", "libwhisper-ggml-cuda.so", "libcudart.so.12",
                             "libcublas.so.12", "libcublasLt.so.12"})
        touch(bin / "engines/cuda" / name);
    // Returns the folder above bin, because ResolveOptions takes the executable's folder and the
    // declaration's root_subdir supplies the "bin" part.
    return exe_dir;
}

Result<ResolvedEngines, EnginesLayoutError> resolve_at(const fs::path& exe_dir)
{
    // The declaration option keeps its default here, and the tests then expect the engines-v1
    // layout; DeclarationChecks is the test that sets it.
    ResolveOptions options;
    options.exe_dir = exe_dir;
    return resolve_engines_layout(options);
}

// Replaces the first occurrence only. A fragment that is not found fails the test, as otherwise
// the text would come back unchanged and a row that expects success would pass without testing its
// change. EXPECT is needed rather than ASSERT, which can't be used in a function that returns a
// value.
std::string replace(std::string text, std::string_view from, std::string_view to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST(EnginesLayout, BuiltInDeclarationReadsAsWritten)
{
    auto layout = parse_engine_layout(builtin_engines_declaration());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->layout, "engines-v1");
    EXPECT_EQ(layout->schema, "loader-layout/engines-v1");
    EXPECT_TRUE(layout->note.starts_with("WP-L loader trust-boundary."));
    EXPECT_EQ(layout->llama.server_exe, "llama-server.exe");
    EXPECT_EQ(layout->llama.runtime_trio,
              (std::vector<std::string>{"cudart64_12.dll", "cublas64_12.dll", "cublasLt64_12.dll"}));
    EXPECT_EQ(layout->whisper.cuda_backend_modules, std::vector<std::string>{"whisper-ggml-cuda.dll"});
    EXPECT_EQ(layout->hygiene.namespaces.at("engines/whisper"), "whisper-ggml-");
    // The length and the final newline pin the declaration's raw text, so an edit that changes its
    // size has to change this number too, even when the parsed fields stay equal.
    EXPECT_EQ(builtin_engines_declaration().size(), 1194u);
    EXPECT_EQ(builtin_engines_declaration().back(), '\n');
}

TEST(EnginesLayout, HealthyTreeGivesThePaths)
{
    const fs::path exe_dir = healthy_tree();
    auto engines = resolve_at(exe_dir);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(engines) << engines.error().display();
    const fs::path bin = exe_dir / "bin";
    EXPECT_EQ(engines->bin_root, bin);
    EXPECT_EQ(engines->llama_server_exe, bin / "engines" / "llama-server");
    // Reported although healthy_tree makes no such file: the path comes from the declaration and
    // does not prove that the program is there.
    EXPECT_EQ(engines->llama_completion_exe, bin / "engines" / "llama-completion");
    EXPECT_EQ(engines->whisper_cpu_exe, bin / "engines/whisper" / "whisper-cli");
    EXPECT_EQ(engines->whisper_cuda_exe, bin / "engines/cuda" / "whisper-cli");
    EXPECT_EQ(engines->llama_cuda_dir, bin / "engines/cuda");
    EXPECT_EQ(engines->declaration.layout, "engines-v1");
}

TEST(EnginesLayout, DamagedTreesGiveTheirSentence)
{
    // The first two sentences are easily confused: this one is for a tree where some engine
    // folders are absent, the next for a tree with all its folders but without a required file.
    const std::string partial =
        "engines-v1 tree-mismatch: engines/ deels aanwezig maar niet de complete engines-v1-tree — geen stille default";
    const std::string file_missing =
        "engines-v1 tree-mismatch: engines-v1-dirs aanwezig maar een vereist engine/backend/trio-bestand ontbreekt";
    const std::string cuda_in_cpu =
        "engines-v1 hygiëne-schending: CUDA/cublas-DLL in een CPU-safe map (engines/ of engines/whisper/)";
    const std::string dual = "engines-v1 hygiëne-schending: engines/cuda/ bevat llama's CPU-runtime (dual-runtime-risico)";
    const std::string name_space = "engines-v1 hygiëne-schending: ggml-naamruimte-schending tussen de mappen";
    const std::string redirect =
        "engines-v1 dir-omleiding geweigerd: een gedeclareerde engine-dir wijst buiten zijn eigen map onder de root";
    const std::string inventory = "engines-v1 fs-inventory-fout: fs-inventory faalde";

    struct Case {
        std::string name;
        std::function<void(const fs::path& bin)> damage;
        std::string expected;
    };
    // Rows that combine two kinds of damage fix the order of the checks, since only one sentence
    // can be returned. The row that renames cuda to CUDA relies on a file system that tells letter
    // case apart; there it leaves the declared folder absent, hence the sentence for a partial
    // tree.
    const std::vector<Case> cases = {
        {"no bin folder", [](const fs::path& bin) { fs::remove_all(bin); },
         "engines-v1 tree-mismatch: geen bin-root gevonden — engines-v1-tree afwezig"},
        {"bin is a file",
         [](const fs::path& bin) {
             fs::remove_all(bin);
             scribolant::testing::write_file(bin, "x");
         },
         "engines-v1 tree-mismatch: geen bin-root gevonden — engines-v1-tree afwezig"},
        {"bin is a link loop",
         [](const fs::path& bin) {
             fs::remove_all(bin);
             // The link points at its own path, so following it ends in an error and not in "does
             // not exist". That is why this row expects the sentence about unreadable metadata
             // instead of the one for an absent bin.
             fs::create_symlink(bin, bin);
         },
         "engines-v1 fs-inventory-fout: bin-root metadata onleesbaar"},
        {"no engine folders", [](const fs::path& bin) { fs::remove_all(bin / "engines"); },
         "engines-v1 tree-mismatch: engines-v1-lay-out niet aanwezig (geen engines-dirs) — engines-v1 is sinds WP-B3 de "
         "enige ondersteunde lay-out"},
        {"engines is a file",
         [](const fs::path& bin) {
             fs::remove_all(bin / "engines");
             // A plain file under the folder's name counts as no folder, so the verdict equals
             // that of the row where engines is removed.
             scribolant::testing::write_file(bin / "engines", "x");
         },
         "engines-v1 tree-mismatch: engines-v1-lay-out niet aanwezig (geen engines-dirs) — engines-v1 is sinds WP-B3 de "
         "enige ondersteunde lay-out"},
        {"no cuda folder", [](const fs::path& bin) { fs::remove_all(bin / "engines/cuda"); }, partial},
        {"no whisper folder", [](const fs::path& bin) { fs::remove_all(bin / "engines/whisper"); }, partial},
        {"folders named in other letter case",
         [](const fs::path& bin) { fs::rename(bin / "engines/cuda", bin / "engines/CUDA"); }, partial},
        {"cublasLt missing", [](const fs::path& bin) { fs::remove(bin / "engines/cuda/libcublasLt.so.12"); },
         file_missing},
        {"whisper-cli of cuda missing", [](const fs::path& bin) { fs::remove(bin / "engines/cuda/whisper-cli"); },
         file_missing},
        {"server is a folder",
         [](const fs::path& bin) {
             // The file has to go first, because a folder can't be created over it. The name then
             // exists, yet a folder does not satisfy the demand for a file.
             fs::remove(bin / "engines/llama-server");
             fs::create_directory(bin / "engines/llama-server");
         },
         file_missing},
        {"whisper cuda back end missing is fine",
         [](const fs::path& bin) { fs::remove(bin / "engines/cuda/libwhisper-ggml-cuda.so"); }, ""},
        {"cuda runtime in upper case in engines", [](const fs::path& bin) { touch(bin / "engines/LIBCUDART.SO.12"); },
         cuda_in_cpu},
        {"cublas in whisper", [](const fs::path& bin) { touch(bin / "engines/whisper/libcublas.so.12"); }, cuda_in_cpu},
        {"text file about cuda is harmless", [](const fs::path& bin) { touch(bin / "engines/cuda-notes.txt"); }, ""},
        {"cpu back end variant in cuda",
         [](const fs::path& bin) { touch(bin / "engines/cuda/libggml-cpu-haswell.so"); }, dual},
        {"ggml base in cuda", [](const fs::path& bin) { touch(bin / "engines/cuda/libggml-base.so"); }, dual},
        {"whisper back end in engines",
         [](const fs::path& bin) { touch(bin / "engines/libwhisper-ggml-base.so"); }, name_space},
        {"ggml in whisper", [](const fs::path& bin) { touch(bin / "engines/whisper/libggml.so"); }, name_space},
        {"manifest in cuda", [](const fs::path& bin) { touch(bin / "engines/cuda/llama-server.manifest"); },
         name_space},
        {"ggml json in engines", [](const fs::path& bin) { touch(bin / "engines/ggml-config.json"); }, name_space},
        {"cuda folder is a link to a correct tree",
         [](const fs::path& bin) {
             // No file is missing and the target even lies below bin. The row is refused because
             // the cuda folder no longer resolves to its own place, so lying somewhere under the
             // root is not enough.
             fs::rename(bin / "engines/cuda", bin / "real-cuda");
             fs::create_directory_symlink(bin / "real-cuda", bin / "engines/cuda");
         },
         redirect},
        {"whisper folder is a link",
         [](const fs::path& bin) {
             fs::rename(bin / "engines/whisper", bin / "real-whisper");
             fs::create_directory_symlink(bin / "real-whisper", bin / "engines/whisper");
         },
         redirect},
        {"redirect ranks before hygiene",
         [](const fs::path& bin) {
             // Alone, this library would give the sentence about CUDA in a CPU folder. Together
             // with the linked cuda folder the redirect must win.
             touch(bin / "engines/libcudart.so.12");
             fs::rename(bin / "engines/cuda", bin / "real-cuda");
             fs::create_directory_symlink(bin / "real-cuda", bin / "engines/cuda");
         },
         redirect},
        {"unreadable entry ranks first",
         [](const fs::path& bin) {
             fs::rename(bin / "engines/cuda", bin / "real-cuda");
             fs::create_directory_symlink(bin / "real-cuda", bin / "engines/cuda");
             // This link leads to itself, and whisper-cli then becomes a link to it, so examining
             // that required file fails with an error instead of finding it absent. The cuda
             // folder is redirected as well, and expecting the inventory sentence shows that a
             // failed reading outranks a redirect.
             fs::create_symlink(bin / "engines/whisper/loop", bin / "engines/whisper/loop");
             fs::remove(bin / "engines/whisper/whisper-cli");
             fs::create_symlink(bin / "engines/whisper/loop", bin / "engines/whisper/whisper-cli");
         },
         inventory},
    };
    for (const Case& c : cases) {
        // A new tree for each row, as the damage is not undone.
        const fs::path exe_dir = healthy_tree();
        c.damage(exe_dir / "bin");
        auto engines = resolve_at(exe_dir);
        if (c.expected.empty()) {
            EXPECT_TRUE(engines) << c.name << ": " << engines.error().display();
            continue;
        }
        // ASSERT leaves the whole test, so the rows after a wrongly accepted tree are not run; it
        // also keeps error() from being called on a value.
        ASSERT_FALSE(engines) << c.name;
        EXPECT_EQ(engines.error().display(), c.expected) << c.name;
    }
}

TEST(EnginesLayout, BinRootThatIsALinkIsAccepted)
{
    const fs::path exe_dir = healthy_tree();
    const fs::path elsewhere = scribolant::testing::make_temp_dir("elsewhere");
    // A rename can't cross file systems, so both temporary folders must be on the same one. Unlike
    // an engine folder, the root itself may be a link; the folders below it are still real ones in
    // their own places.
    fs::rename(exe_dir / "bin", elsewhere / "bin");
    fs::create_directory_symlink(elsewhere / "bin", exe_dir / "bin");
    EXPECT_TRUE(resolve_at(exe_dir));
}

TEST(EnginesLayout, DeclarationChecks)
{
    const std::string built_in(builtin_engines_declaration());
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    const std::string unparsable = "engines-v1 lay-out-declaratie parseert niet";
    // Each fragment to be replaced must occur in the built-in text exactly, spacing included. In
    // the raw strings a doubled backslash is JSON's escape for one, so the declared name with two
    // is reported with a single backslash in the sentence.
    const std::vector<Case> cases = {
        {"trailing text", built_in + "x", unparsable},
        {"missing key", replace(built_in, R"("root_subdir": "bin",)", ""), unparsable},
        {"repeated key", replace(built_in, R"("root_subdir": "bin",)", R"("root_subdir": "bin", "root_subdir": "bin",)"),
         unparsable},
        {"wrong type", replace(built_in, R"("exe": "whisper-cli.exe")", R"("exe": 5)"), unparsable},
        {"unknown key skipped", replace(built_in, R"("root_subdir": "bin",)", R"("root_subdir": "bin", "extra": [1],)"),
         ""},
        {"note may be absent", replace(built_in, built_in.substr(built_in.find("  \"note\""),
                                                                 built_in.find("\"root_subdir\"") - built_in.find("  \"note\"")),
                                       "  "),
         ""},
        {"other layout id", replace(built_in, R"("layout": "engines-v1")", R"("layout": "Engines-v1")"),
         "engines-v1 lay-out-declaratie heeft een onbekende layout-id"},
        {"absolute folder", replace(built_in, R"("cpu_backend_dir": "engines")", R"("cpu_backend_dir": "/opt/x")"),
         "onveilig gedeclareerd pad (absoluut of '..'): /opt/x"},
        {"parent folder", replace(built_in, R"("root_subdir": "bin")", R"("root_subdir": "bin/../..")"),
         "onveilig gedeclareerd pad (absoluut of '..'): bin/../.."},
        {"drive prefix", replace(built_in, R"("cuda_exe_dir": "engines/cuda")", R"("cuda_exe_dir": "C:engines")"),
         "onveilig gedeclareerd pad (absoluut of '..'): C:engines"},
        {"leading dot", replace(built_in, R"("root_subdir": "bin")", R"("root_subdir": "./bin")"),
         "onveilig gedeclareerd pad (absoluut of '..'): ./bin"},
        {"dot and doubled separators later are fine",
         replace(built_in, R"("cpu_backend_dir": "engines")", R"("cpu_backend_dir": "engines/.//x\\")"), ""},
        {"file name with separator",
         replace(built_in, R"(["cudart64_12.dll", "cublas64_12.dll", "cublasLt64_12.dll"])",
                 R"(["cudart64_12.dll", "..\\cublas64_12.dll", "cublasLt64_12.dll"])"),
         "onveilig gedeclareerd pad (absoluut of '..'): ..\\cublas64_12.dll"},
        {"file name ..", replace(built_in, R"("completion_exe": "llama-completion.exe")", R"("completion_exe": "..")"),
         "onveilig gedeclareerd pad (absoluut of '..'): .."},
    };
    for (const Case& c : cases) {
        ResolveOptions options;
        options.declaration = c.text;
        // The tree is healthy in each row, so an error can only stem from the changed declaration.
        options.exe_dir = healthy_tree();
        auto engines = resolve_engines_layout(options);
        if (c.expected.empty()) {
            EXPECT_TRUE(engines) << c.name << ": " << engines.error().display();
            continue;
        }
        ASSERT_FALSE(engines) << c.name;
        EXPECT_EQ(engines.error().display(), c.expected) << c.name;
    }
}
