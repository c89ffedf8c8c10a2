/*
 * Describes just enough of ONNX Runtime's binary interface to call it without including its own
 * header. A caller asks the base structure for the function table, picks an entry by its slot
 * constant and casts it to the matching function type declared at the end. The compiler cannot
 * check that pairing, so slot numbers, signatures and enum values must agree with the runtime's
 * real layout. Handles are opaque pointers, and those the caller owns go back through the Release
 * entries, which return nothing and so cannot report an error.
 */
#pragma once
// The few ONNX Runtime C API entries the speaker model needs, declared from
// the runtime's public API reference: OrtGetApiBase() hands out a table of
// function pointers (OrtApi) whose layout is fixed per API version; each entry
// below is read from its slot in the version-22 table (ONNX Runtime 1.22).
// Every call returns an OrtStatus*: nullptr on success, otherwise an error
// the caller owns and releases. Nothing here throws.

#include <cstddef>
#include <cstdint>

namespace scribolant::diarization::ort {

// Passed to GetApi to choose the table. The slot numbers below are tied to it, so a change here
// calls for checking them again.
inline constexpr std::uint32_t api_version = 22;

// Opaque handles: declared but not defined, and used only through pointers. Keeping them as
// separate types lets the compiler reject a session passed where a value is expected.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;

// The int base matters for this and the following enums: they cross the C boundary by value or
// through pointers, so size and numbers must equal those of the C enums.
enum class LoggingLevel : int { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
// The values are not consecutive; the highest level is 99, not 3.
enum class GraphOptimizationLevel : int { DisableAll = 0, EnableBasic = 1, EnableExtended = 2, EnableAll = 99 };
enum class AllocatorType : int { Device = 0, Arena = 1 };
enum class MemType : int { Default = 0 };
// Also written by the runtime through an out pointer, so a variable may receive a number that has
// no enumerator here.
enum class OnnxType : int { Unknown = 0, Tensor = 1, Sequence = 2, Map = 3, Opaque = 4, SparseTensor = 5, Optional = 6 };
// The runtime knows further element types above 13. The fixed int base lets a variable hold such a
// number without undefined behaviour, and code that switches over it needs a path for them.
enum class ElementType : int {
    Undefined = 0, Float = 1, Uint8 = 2, Int8 = 3, Uint16 = 4, Int16 = 5, Int32 = 6, Int64 = 7,
    String = 8, Bool = 9, Float16 = 10, Double = 11, Uint32 = 12, Uint64 = 13,
};

// The order of the two members is part of the binary interface. GetApi really returns a pointer to
// a structure of function pointers, viewed here as an array so that entries can be read by index.
struct OrtApiBase {
    const void* const* (*GetApi)(std::uint32_t version);  // the OrtApi table, or nullptr
    const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();
// Must match the exported C symbol exactly, as it is looked up by name at run time.
inline constexpr const char* get_api_base_symbol = "OrtGetApiBase";

// Slots of the entries we call, and their types.
namespace slot {
// Slots are zero-based positions in the table, not byte offsets: with 8-byte pointers, slot 9 lies
// 72 bytes in.
inline constexpr std::size_t CreateStatus = 0;
inline constexpr std::size_t GetErrorCode = 1;
// The returned text is owned by the status and ends with it; copy it before ReleaseStatus.
inline constexpr std::size_t GetErrorMessage = 2;
inline constexpr std::size_t CreateEnv = 3;
inline constexpr std::size_t CreateSession = 7;
inline constexpr std::size_t Run = 9;
inline constexpr std::size_t CreateSessionOptions = 10;
inline constexpr std::size_t SetSessionGraphOptimizationLevel = 23;
inline constexpr std::size_t SetIntraOpNumThreads = 24;
inline constexpr std::size_t SessionGetInputCount = 30;
inline constexpr std::size_t SessionGetOutputCount = 31;
// Hands out a type info object that the caller releases with ReleaseTypeInfo.
inline constexpr std::size_t SessionGetInputTypeInfo = 33;
inline constexpr std::size_t SessionGetOutputTypeInfo = 34;
// The name is allocated with the allocator passed in, and has to be freed through AllocatorFree
// with that same allocator.
inline constexpr std::size_t SessionGetInputName = 36;
inline constexpr std::size_t SessionGetOutputName = 37;
// Wraps existing memory instead of copying it; the size argument counts bytes, not elements.
inline constexpr std::size_t CreateTensorWithDataAsOrtValue = 49;
// Gives a pointer into the tensor's own storage, valid until the value is released.
inline constexpr std::size_t GetTensorMutableData = 51;
// The result is a view into the type info and is not released separately, unlike the one from
// GetTensorTypeAndShape.
inline constexpr std::size_t CastTypeInfoToTensorInfo = 55;
inline constexpr std::size_t GetOnnxTypeFromTypeInfo = 56;
inline constexpr std::size_t GetTensorElementType = 60;
inline constexpr std::size_t GetDimensionsCount = 61;
// The caller supplies the array and its length, so GetDimensionsCount comes first.
inline constexpr std::size_t GetDimensions = 62;
// Creates a new object, to be released with ReleaseTensorTypeAndShapeInfo.
inline constexpr std::size_t GetTensorTypeAndShape = 65;
inline constexpr std::size_t GetValueType = 67;
inline constexpr std::size_t CreateCpuMemoryInfo = 69;
inline constexpr std::size_t AllocatorFree = 76;
// Returns a shared allocator that belongs to the runtime; the caller does not free it.
inline constexpr std::size_t GetAllocatorWithDefaultOptions = 78;
inline constexpr std::size_t ReleaseEnv = 92;
// Needed for each non-null status, including one whose message is not wanted.
inline constexpr std::size_t ReleaseStatus = 93;
inline constexpr std::size_t ReleaseMemoryInfo = 94;
inline constexpr std::size_t ReleaseSession = 95;
inline constexpr std::size_t ReleaseValue = 96;
inline constexpr std::size_t ReleaseTypeInfo = 98;
inline constexpr std::size_t ReleaseTensorTypeAndShapeInfo = 99;
inline constexpr std::size_t ReleaseSessionOptions = 100;
} // namespace slot

using CreateStatusFn = OrtStatus* (*)(int code, const char* message);
using GetErrorCodeFn = int (*)(const OrtStatus*);
using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvFn = OrtStatus* (*)(LoggingLevel, const char* log_id, OrtEnv** out);
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char* model_path, const OrtSessionOptions*,
                                       OrtSession** out);
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                             const OrtValue* const* inputs, std::size_t input_count,
                             const char* const* output_names, std::size_t output_count, OrtValue** outputs);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out);
using SetGraphOptimizationLevelFn = OrtStatus* (*)(OrtSessionOptions*, GraphOptimizationLevel);
using SetIntraOpNumThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int threads);
using SessionGetCountFn = OrtStatus* (*)(const OrtSession*, std::size_t* out);
using SessionGetTypeInfoFn = OrtStatus* (*)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
using SessionGetNameFn = OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t data_bytes,
                                             const std::int64_t* shape, std::size_t shape_length,
                                             ElementType, OrtValue** out);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void** out);
using CastTypeInfoToTensorInfoFn = OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);
using GetOnnxTypeFromTypeInfoFn = OrtStatus* (*)(const OrtTypeInfo*, OnnxType* out);
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, ElementType* out);
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t length);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
using GetValueTypeFn = OrtStatus* (*)(const OrtValue*, OnnxType* out);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(AllocatorType, MemType, OrtMemoryInfo** out);
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void* pointer);
using GetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator** out);
using ReleaseEnvFn = void (*)(OrtEnv*);
using ReleaseStatusFn = void (*)(OrtStatus*);
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*);
using ReleaseSessionFn = void (*)(OrtSession*);
using ReleaseValueFn = void (*)(OrtValue*);
using ReleaseTypeInfoFn = void (*)(OrtTypeInfo*);
using ReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo*);
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);

} // namespace scribolant::diarization::ort
