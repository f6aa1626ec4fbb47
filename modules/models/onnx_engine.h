#pragma once
// The seam between the picture model checks and the executor that runs an ONNX graph. Only
// onnx_engine.cpp knows the executor; a later one replaces that file alone.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vuo {

// The executor's description of a failure, the outermost cause first.
struct EngineError {
    std::vector<std::string> causes;
};

template <class T>
using EngineResult = std::variant<T, EngineError>;

// A graph output as the checks read it after shape inference: its name for the executor, its declared
// ONNX element type and, when every dimension is known, its shape.
struct EngineOutputDecl {
    std::string name;
    int element_type = 0;
    bool has_shape = false;
    std::vector<std::int64_t> dims;
};

// One output of one run, its values as 32-bit floats whatever the graph declared.
struct EngineTensor {
    std::vector<std::uint64_t> shape;
    int element_type = 0;  // the graph's declared ONNX type
    std::vector<float> values;
};

// Opaque and read-only once built; shared by reference counting.
struct EnginePlan;
using EnginePlanPtr = std::shared_ptr<EnginePlan>;

// Builds the runnable model from ONNX bytes whose one input is already fixed to `fixed_input_shape`, and runs
// it once on zeros so that shape faults the executor finds only while running are found here.
EngineResult<EnginePlanPtr> engine_build(std::string_view model_bytes, std::span<const std::int64_t> fixed_input_shape,
                                         std::vector<EngineOutputDecl> outputs);
// One run on `input` (exactly as many values as the fixed shape holds), every output in graph order.
EngineResult<std::vector<EngineTensor>> engine_run(const EnginePlan& plan, std::span<const float> input);
// How many values the plan's input takes.
std::size_t engine_input_size(const EnginePlan& plan);
// The executor's worker thread count, for the benchmark's report.
int engine_thread_count();
// Bytes one plan holds for its fixed input: its weights and every working buffer, counted as if none were
// shared, so an upper bound.
std::uint64_t engine_plan_bytes(const EnginePlan& plan);
// Calls work(0) … work(count − 1) at once on the executor's worker threads and returns when all have ended.
// A plan run inside `work` keeps to the thread it is on, so several plans run side by side instead of each
// spreading its layers over every thread. `work` must not throw.
void engine_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace vuo
