/*
 * Runs an ONNX model through ONNX Runtime's C function table and turns its status objects and
 * handles into Result values and plain vectors. A process-wide Runtime, made on first use under a
 * mutex, supplies the table, environment, memory description and allocator that the sessions
 * share. Opening a session creates the runtime's session object and then records the names and
 * types of its inputs and outputs. A run wraps the caller's floats as a tensor, asks for output 0
 * by its recorded name, and copies shape and values out before releasing the runtime's objects.
 * Those handles are raw pointers, so errors are often held back until the release calls are done.
 */
#include "diarization/ecapa/onnx_session.h"

#include "diarization/ecapa/ort_api.h"
#include "platform/folders.h"
#include "platform/shared_library.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <mutex>
#include <optional>

namespace scribolant::diarization {

namespace {

// The name carries the major version, so the loader asks for that file and not for an unversioned
// link.
constexpr const char* library_name = "libonnxruntime.so.1";

// Serves both the type texts of a session and the error for an output that is not float. The
// switch has no default: a value outside the enumerators, such as 16, falls out of it and is
// reported as "element type 16", and Undefined gives "element type 0".
std::string element_type_name(ort::ElementType type)
{
    switch (type) {
    case ort::ElementType::Float: return "float";
    case ort::ElementType::Uint8: return "uint8";
    case ort::ElementType::Int8: return "int8";
    case ort::ElementType::Uint16: return "uint16";
    case ort::ElementType::Int16: return "int16";
    case ort::ElementType::Int32: return "int32";
    case ort::ElementType::Int64: return "int64";
    case ort::ElementType::String: return "string";
    case ort::ElementType::Bool: return "bool";
    case ort::ElementType::Float16: return "float16";
    case ort::ElementType::Double: return "double";
    case ort::ElementType::Uint32: return "uint32";
    case ort::ElementType::Uint64: return "uint64";
    case ort::ElementType::Undefined: break;
    }
    return fmt::format("element type {}", static_cast<int>(type));
}

// Phrased to fit after an article, as in "output 0 is a map, not a tensor". Unknown and unlisted
// values share the last text.
std::string onnx_type_name(ort::OnnxType type)
{
    switch (type) {
    case ort::OnnxType::Tensor: return "tensor";
    case ort::OnnxType::Sequence: return "sequence";
    case ort::OnnxType::Map: return "map";
    case ort::OnnxType::Opaque: return "opaque value";
    case ort::OnnxType::SparseTensor: return "sparse tensor";
    case ort::OnnxType::Optional: return "optional value";
    case ort::OnnxType::Unknown: break;
    }
    return "value of unknown type";
}

// The loaded runtime: its API table and the process-wide environment.
// Created once and kept to the end of the process, the library with it.
struct Runtime {
    // Held here because the table and the functions it points to live inside the library's image;
    // they are valid only while it stays loaded.
    platform::SharedLibrary library;
    // Seen as an array of untyped pointers, indexed by the slot constants.
    const void* const* table = nullptr;
    std::string version;
    ort::OrtEnv* env = nullptr;
    ort::OrtMemoryInfo* cpu_memory = nullptr;
    ort::OrtAllocator* allocator = nullptr;

    // Reads one table entry as a function of type F. Nothing checks that F belongs to the slot, so
    // both must be taken from the same entry; a mismatch is undefined behaviour at the call. The
    // const_cast is needed because reinterpret_cast may not drop const.
    template <typename F>
    F fn(std::size_t slot) const
    {
        return reinterpret_cast<F>(const_cast<void*>(table[slot]));
    }

    // The status's message; releases the status. Empty for success.
    std::optional<std::string> error_of(ort::OrtStatus* status) const
    {
        if (status == nullptr)
            return std::nullopt;
        // The text belongs to the status, so it is copied into a string before the status is
        // released.
        std::string message = fn<ort::GetErrorMessageFn>(ort::slot::GetErrorMessage)(status);
        fn<ort::ReleaseStatusFn>(ort::slot::ReleaseStatus)(status);
        return message;
    }
};

// Builds the Runtime in dependent steps: library, entry point, table, a check of the table, then
// the shared objects. Each step uses what the one before it produced, and the first failure ends
// the load with its text.
Result<Runtime, std::string> load_runtime()
{
    const auto dir = platform::exe_dir();
    // With an empty folder the path below would become relative and be looked up from the working
    // folder.
    if (dir.empty())
        return Err_text("Cannot determine the executable's folder to load " + std::string(library_name));
    auto library = platform::SharedLibrary::open(dir / "bin" / "diarization" / library_name);
    if (!library)
        return Err(library.error());
    // This is the one function found by symbol name; the others are reached through the table it
    // leads to.
    auto get_base = reinterpret_cast<ort::GetApiBaseFn>(library->symbol(ort::get_api_base_symbol));
    if (get_base == nullptr)
        return Err_text(fmt::format("{} has no {}", library_name, ort::get_api_base_symbol));
    const ort::OrtApiBase* base = get_base();
    Runtime r;
    // The library moves into the Runtime before the table is used, so both travel together when
    // the Runtime is returned.
    r.library = std::move(*library);
    r.version = base->GetVersionString();
    // A runtime older than the requested API version answers with nullptr here, which is reported
    // with the version text read just before.
    r.table = base->GetApi(ort::api_version);
    if (r.table == nullptr)
        return Err_text(fmt::format("ONNX Runtime {} does not offer API version {}", r.version, ort::api_version));

    // A status made and read back through three slots: a table of another
    // layout fails here instead of calling the wrong entries later.
    ort::OrtStatus* probe = r.fn<ort::CreateStatusFn>(ort::slot::CreateStatus)(2, "probe");
    // The null test comes first, since the two reads after it need a real status. Both the code
    // and the text must come back as they were passed in.
    const bool layout_ok = probe != nullptr && r.fn<ort::GetErrorCodeFn>(ort::slot::GetErrorCode)(probe) == 2 &&
                           std::strcmp(r.fn<ort::GetErrorMessageFn>(ort::slot::GetErrorMessage)(probe), "probe") == 0;
    if (probe != nullptr)
        r.fn<ort::ReleaseStatusFn>(ort::slot::ReleaseStatus)(probe);
    if (!layout_ok)
        return Err_text(fmt::format("ONNX Runtime {} has an API table this program does not know", r.version));

    // The environment carries logging and shared runtime state, and it has to outlive the sessions
    // created from it.
    if (auto e = r.error_of(r.fn<ort::CreateEnvFn>(ort::slot::CreateEnv)(ort::LoggingLevel::Warning, "scribolant", &r.env)))
        return Err(*e);
    // Describes ordinary CPU memory; run() passes it along to tell the runtime where the caller's
    // input buffer lies.
    if (auto e = r.error_of(r.fn<ort::CreateCpuMemoryInfoFn>(ort::slot::CreateCpuMemoryInfo)(
            ort::AllocatorType::Arena, ort::MemType::Default, &r.cpu_memory)))
        return Err(*e);
    // This is the runtime's own default allocator, borrowed and not released. Input and output
    // names are allocated from it and must be freed through it.
    if (auto e = r.error_of(r.fn<ort::GetAllocatorWithDefaultOptionsFn>(ort::slot::GetAllocatorWithDefaultOptions)(
            &r.allocator)))
        return Err(*e);
    return r;
}

// Loaded on first use; a failure is retried on the next call. Never freed:
// sessions may outlive every static destructor, and unloading the library
// under them would crash at exit.
Result<const Runtime*, std::string> runtime()
{
    // Held during the whole load, so threads that arrive together on first use wait for one load
    // instead of each starting their own.
    static std::mutex mutex;
    static const Runtime* instance = nullptr;
    std::lock_guard lock(mutex);
    if (instance == nullptr) {
        auto loaded = load_runtime();
        if (!loaded)
            return Err(loaded.error());
        // The pointer is set only after a complete load. A failed attempt leaves it null, which is
        // what makes the next call try again.
        instance = new Runtime(std::move(*loaded));
    }
    return instance;
}

} // namespace

// Owns one runtime session together with the descriptions read from it. The Runtime is borrowed
// and outlives it.
struct OnnxSession::State {
    const Runtime* rt = nullptr;
    ort::OrtSession* session = nullptr;
    std::vector<OnnxTensorDescription> inputs;
    std::vector<OnnxTensorDescription> outputs;

    ~State()
    {
        // The pointer is still null when session creation failed, for the state is allocated
        // before the session.
        if (session != nullptr)
            rt->fn<ort::ReleaseSessionFn>(ort::slot::ReleaseSession)(session);
    }

    // Takes ownership of info and releases it on success and on error, so callers must not touch
    // it afterwards. Tensors give a text with element type and dimensions, other kinds just their
    // kind.
    Result<std::string, std::string> describe(ort::OrtTypeInfo* info) const
    {
        ort::OnnxType kind = ort::OnnxType::Unknown;
        std::string text;
        auto e = rt->error_of(rt->fn<ort::GetOnnxTypeFromTypeInfoFn>(ort::slot::GetOnnxTypeFromTypeInfo)(info, &kind));
        if (!e && kind == ort::OnnxType::Tensor) {
            // This pointer is a view into info, so it has no release of its own and must not be
            // used once info is gone.
            const ort::OrtTensorTypeAndShapeInfo* tensor = nullptr;
            ort::ElementType element = ort::ElementType::Undefined;
            std::size_t rank = 0;
            e = rt->error_of(rt->fn<ort::CastTypeInfoToTensorInfoFn>(ort::slot::CastTypeInfoToTensorInfo)(info, &tensor));
            if (!e)
                e = rt->error_of(rt->fn<ort::GetTensorElementTypeFn>(ort::slot::GetTensorElementType)(tensor, &element));
            if (!e)
                e = rt->error_of(rt->fn<ort::GetDimensionsCountFn>(ort::slot::GetDimensionsCount)(tensor, &rank));
            // The vector needs its full length before GetDimensions writes into it. Dimensions the
            // model leaves open come back as -1, so a batch of unknown size with 80 columns reads
            // "[-1, 80]".
            std::vector<std::int64_t> dims(rank);
            if (!e)
                e = rt->error_of(rt->fn<ort::GetDimensionsFn>(ort::slot::GetDimensions)(tensor, dims.data(), rank));
            if (!e)
                text = fmt::format("tensor({}) [{}]", element_type_name(element), fmt::join(dims, ", "));
        } else if (!e) {
            text = onnx_type_name(kind);
        }
        // Released before the error check, so that both ways out pass through it.
        rt->fn<ort::ReleaseTypeInfoFn>(ort::slot::ReleaseTypeInfo)(info);
        if (e)
            return Err(*e);
        return text;
    }

    // Fills the input or the output list, in the model's order. It appends, so it is to be called
    // once per direction on a fresh state. The three function pointers are chosen up front because
    // the two directions differ only in their slots.
    Status<std::string> describe_all(bool of_inputs)
    {
        std::size_t count = 0;
        const auto count_fn = rt->fn<ort::SessionGetCountFn>(of_inputs ? ort::slot::SessionGetInputCount
                                                                       : ort::slot::SessionGetOutputCount);
        const auto name_fn = rt->fn<ort::SessionGetNameFn>(of_inputs ? ort::slot::SessionGetInputName
                                                                     : ort::slot::SessionGetOutputName);
        const auto type_fn = rt->fn<ort::SessionGetTypeInfoFn>(of_inputs ? ort::slot::SessionGetInputTypeInfo
                                                                         : ort::slot::SessionGetOutputTypeInfo);
        if (auto e = rt->error_of(count_fn(session, &count)))
            return Err(*e);
        auto& list = of_inputs ? inputs : outputs;
        for (std::size_t i = 0; i < count; ++i) {
            OnnxTensorDescription d;
            char* name = nullptr;
            if (auto e = rt->error_of(name_fn(session, i, rt->allocator, &name)))
                return Err(*e);
            // The runtime allocated the name; it is copied first and then given back to the same
            // allocator.
            d.name = name;
            rt->fn<ort::AllocatorFreeFn>(ort::slot::AllocatorFree)(rt->allocator, name);
            ort::OrtTypeInfo* info = nullptr;
            if (auto e = rt->error_of(type_fn(session, i, &info)))
                return Err(*e);
            d.type = TRY(describe(info));
            list.push_back(std::move(d));
        }
        return Ok{};
    }
};

// The special members are defined here because destroying the unique_ptr needs the complete State
// type, which the header only declares.
OnnxSession::OnnxSession(std::unique_ptr<State> state) : m_state(std::move(state)) {}
OnnxSession::OnnxSession(OnnxSession&&) noexcept = default;
OnnxSession& OnnxSession::operator=(OnnxSession&&) noexcept = default;
OnnxSession::~OnnxSession() = default;

// Reads through m_state, which a moved-from session no longer has; such a session may only be
// assigned to or destroyed.
const std::vector<OnnxTensorDescription>& OnnxSession::inputs() const { return m_state->inputs; }
const std::vector<OnnxTensorDescription>& OnnxSession::outputs() const { return m_state->outputs; }

// Options are created, set and used for one CreateSession call, then released. The state exists
// beforehand, so an error in the later description steps still releases the session through its
// destructor.
Result<OnnxSession, std::string> OnnxSession::open(const std::string& model_path, int intra_op_threads)
{
    const Runtime* rt = TRY(runtime());
    ort::OrtSessionOptions* options = nullptr;
    if (auto e = rt->error_of(rt->fn<ort::CreateSessionOptionsFn>(ort::slot::CreateSessionOptions)(&options)))
        return Err(*e);
    auto state = std::make_unique<State>();
    state->rt = rt;
    // From here the error is kept in e and not returned at once, because the options must be
    // released first. Each later step is skipped once e is set.
    auto e = rt->error_of(rt->fn<ort::SetGraphOptimizationLevelFn>(ort::slot::SetSessionGraphOptimizationLevel)(
        options, ort::GraphOptimizationLevel::EnableAll));
    if (!e)
        e = rt->error_of(rt->fn<ort::SetIntraOpNumThreadsFn>(ort::slot::SetIntraOpNumThreads)(options, intra_op_threads));
    if (!e)
        e = rt->error_of(rt->fn<ort::CreateSessionFn>(ort::slot::CreateSession)(rt->env, model_path.c_str(), options,
                                                                               &state->session));
    // The created session does not depend on the options object, so it can go whether or not
    // creation succeeded.
    rt->fn<ort::ReleaseSessionOptionsFn>(ort::slot::ReleaseSessionOptions)(options);
    if (e)
        return Err(*e);
    // Output descriptions are more than information: run() takes the name of output 0 from them.
    TRY(state->describe_all(true));
    TRY(state->describe_all(false));
    return OnnxSession(std::move(state));
}

// The product of shape must match the number of values: 200 frames of 80 features as {1, 200, 80}
// need 16000 floats, which is 64000 bytes. Failures up to and including the inference are Runtime
// errors, those while reading the result Extraction errors.
Result<OnnxFloatOutput, OnnxRunError> OnnxSession::run(const std::string& input_name, std::span<const float> values,
                                                       std::span<const std::int64_t> shape)
{
    const Runtime* rt = m_state->rt;
    const auto runtime_error = [](std::string message) {
        return Err(OnnxRunError{OnnxRunErrorKind::Runtime, std::move(message)});
    };
    // Guards the access to outputs[0] further down.
    if (m_state->outputs.empty())
        return runtime_error("the model has no outputs");

    // The tensor wraps the caller's buffer without copying it, so values must stay alive and
    // unchanged until the run has ended.
    ort::OrtValue* input = nullptr;
    // The runtime only reads the input buffer.
    if (auto e = rt->error_of(rt->fn<ort::CreateTensorWithDataFn>(ort::slot::CreateTensorWithDataAsOrtValue)(
            rt->cpu_memory, const_cast<float*>(values.data()), values.size() * sizeof(float), shape.data(),
            shape.size(), ort::ElementType::Float, &input)))
        return runtime_error(*e);

    const char* input_names[] = {input_name.c_str()};
    const char* output_names[] = {m_state->outputs[0].name.c_str()};
    // Left null so that the runtime allocates the result itself; the value is then ours to
    // release.
    ort::OrtValue* output = nullptr;
    auto e = rt->error_of(rt->fn<ort::RunFn>(ort::slot::Run)(m_state->session, nullptr, input_names, &input, 1,
                                                             output_names, 1, &output));
    // Only the tensor wrapper is released; the floats remain the caller's. This precedes the error
    // check so a failed run frees it too.
    rt->fn<ort::ReleaseValueFn>(ort::slot::ReleaseValue)(input);
    if (e)
        return runtime_error(*e);

    OnnxFloatOutput result;
    // Errors are collected here instead of returned, because info and output still have to be
    // released.
    std::optional<OnnxRunError> failure;
    ort::OnnxType kind = ort::OnnxType::Unknown;
    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    ort::ElementType element = ort::ElementType::Undefined;
    std::size_t rank = 0;
    void* data = nullptr;
    if (auto err = rt->error_of(rt->fn<ort::GetValueTypeFn>(ort::slot::GetValueType)(output, &kind)))
        failure = OnnxRunError{OnnxRunErrorKind::Extraction, *err};
    else if (kind != ort::OnnxType::Tensor)
        failure = OnnxRunError{OnnxRunErrorKind::Extraction, "output 0 is a " + onnx_type_name(kind) + ", not a tensor"};
    else if (auto err2 = rt->error_of(rt->fn<ort::GetTensorTypeAndShapeFn>(ort::slot::GetTensorTypeAndShape)(output, &info)))
        failure = OnnxRunError{OnnxRunErrorKind::Extraction, *err2};
    // Reaching this block means info was obtained, so its release at the end of the block is
    // matched to exactly that case.
    if (!failure) {
        auto err = rt->error_of(rt->fn<ort::GetTensorElementTypeFn>(ort::slot::GetTensorElementType)(info, &element));
        if (!err)
            err = rt->error_of(rt->fn<ort::GetDimensionsCountFn>(ort::slot::GetDimensionsCount)(info, &rank));
        // If the rank could not be read it is still 0, and the shape stays empty.
        result.shape.resize(rank);
        if (!err)
            err = rt->error_of(rt->fn<ort::GetDimensionsFn>(ort::slot::GetDimensions)(info, result.shape.data(), rank));
        if (err)
            failure = OnnxRunError{OnnxRunErrorKind::Extraction, *err};
        else if (element != ort::ElementType::Float)
            failure = OnnxRunError{OnnxRunErrorKind::Extraction,
                                   "output 0 holds " + element_type_name(element) + " values, not float"};
        rt->fn<ort::ReleaseTensorTypeAndShapeInfoFn>(ort::slot::ReleaseTensorTypeAndShapeInfo)(info);
    }
    // Starting from 1 gives a scalar, which has no dimensions, one value. A shape of {1, 192}
    // gives 192. A zero or negative dimension makes the count 0, and later factors keep it there.
    std::size_t count = 1;
    for (std::int64_t d : result.shape)
        count = d < 0 ? 0 : count * static_cast<std::size_t>(d);
    // With no elements the data pointer is not requested, and the result is a success with empty
    // values. Otherwise the floats are copied, since data points into output and is invalid after
    // the release below.
    if (!failure && count > 0) {
        if (auto err = rt->error_of(rt->fn<ort::GetTensorMutableDataFn>(ort::slot::GetTensorMutableData)(output, &data)))
            failure = OnnxRunError{OnnxRunErrorKind::Extraction, *err};
        else
            result.values.assign(static_cast<const float*>(data), static_cast<const float*>(data) + count);
    }
    rt->fn<ort::ReleaseValueFn>(ort::slot::ReleaseValue)(output);
    if (failure)
        return Err(std::move(*failure));
    return result;
}

// Goes through the same shared load as open(), so a successful call also leaves the runtime ready
// for the first session.
Result<std::string, std::string> onnx_runtime_version()
{
    const Runtime* rt = TRY(runtime());
    return rt->version;
}

} // namespace scribolant::diarization
