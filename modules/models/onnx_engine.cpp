// The executor behind the seam: OpenCV's DNN module. This is the only file that includes OpenCV.
#include "modules/models/onnx_engine.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <mutex>
#include <new>

namespace vuo {

struct EnginePlan {
    // OpenCV keeps its working buffers inside the net, so runs on one plan take turns.
    mutable std::mutex turn;
    mutable cv::dnn::Net net;
    std::vector<int> input_shape;
    std::size_t input_count = 0;
    std::vector<EngineOutputDecl> outputs;
    std::vector<cv::String> output_names;
};

namespace {

// "OpenCV(4.6.0) <file>:<line>: error: (-2:Unspecified error) <what> in function '<f>'" keeps only <what>,
// with the error's name in front of it unless it is the generic one.
std::string opencv_plain_text(std::string line) {
    if (line.rfind("> ", 0) == 0) line.erase(0, 2);
    if (line.rfind("OpenCV(", 0) == 0) {
        const auto error_at = line.find(": error: (");
        if (error_at != std::string::npos) {
            const auto close = line.find(") ", error_at);
            const auto colon = line.find(':', error_at + 10);
            std::string name = colon != std::string::npos && colon < close ? line.substr(colon + 1, close - colon - 1) : "";
            line = close == std::string::npos ? "" : line.substr(close + 2);
            if (!name.empty() && name != "Unspecified error" && !line.empty() && line.rfind("in function '", 0) != 0)
                line = name + ": " + line;
        }
    }
    const auto in_function = line.rfind(" in function '");
    if (in_function != std::string::npos) line.erase(in_function);
    if (line.rfind("in function '", 0) == 0) line.clear();
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// Every line of OpenCV's message becomes a cause; a line that quotes a nested OpenCV error at its end is two.
EngineError opencv_error(const cv::Exception& e) {
    EngineError error;
    const std::string& text = e.msg.empty() ? e.err : e.msg;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind("> ", 0) == 0) line.erase(0, 2);
        const auto nested = line.find(": OpenCV(");
        if (nested != std::string::npos) {
            std::string outer = opencv_plain_text(line.substr(0, nested));
            if (!outer.empty()) error.causes.push_back(std::move(outer));
            line = line.substr(nested + 2);
        }
        std::string plain = opencv_plain_text(std::move(line));
        if (!plain.empty()) error.causes.push_back(std::move(plain));
        start = end + 1;
    }
    if (error.causes.empty()) error.causes.push_back("the executor failed without saying why");
    return error;
}

template <class F>
auto guarded(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const cv::Exception& e) {
        return opencv_error(e);
    } catch (const std::bad_alloc&) {
        return EngineError{{"the model needs more memory than there is"}};
    } catch (const std::exception& e) {
        return EngineError{{e.what()}};
    } catch (...) {
        return EngineError{{"the executor failed without saying why"}};
    }
}

std::uint64_t dims_product(const std::vector<std::int64_t>& dims) {
    std::uint64_t n = 1;
    for (auto d : dims) n *= static_cast<std::uint64_t>(d < 0 ? 0 : d);
    return n;
}

EngineResult<std::vector<EngineTensor>> run_locked(const EnginePlan& plan, const float* input) {
    cv::Mat blob(static_cast<int>(plan.input_shape.size()), plan.input_shape.data(), CV_32F,
                 const_cast<float*>(input));
    plan.net.setInput(blob);
    std::vector<cv::Mat> outs;
    plan.net.forward(outs, plan.output_names);
    if (outs.size() != plan.outputs.size())
        return EngineError{{"the executor gave " + std::to_string(outs.size()) + " answers for " +
                            std::to_string(plan.outputs.size()) + " outputs"}};
    std::vector<EngineTensor> tensors;
    tensors.reserve(outs.size());
    for (std::size_t i = 0; i < outs.size(); ++i) {
        cv::Mat values = outs[i];
        if (values.depth() != CV_32F) values.convertTo(values, CV_32F);
        if (!values.isContinuous()) values = values.clone();
        EngineTensor t;
        t.element_type = plan.outputs[i].element_type;
        const std::size_t count = values.total() * static_cast<std::size_t>(values.channels());
        // OpenCV gives a 1-D answer back as two dimensions: the graph's own shape wins when it holds as many values.
        if (plan.outputs[i].has_shape && dims_product(plan.outputs[i].dims) == count) {
            for (auto d : plan.outputs[i].dims) t.shape.push_back(static_cast<std::uint64_t>(d));
        } else {
            for (int d = 0; d < values.dims; ++d) t.shape.push_back(static_cast<std::uint64_t>(values.size[d]));
            if (values.channels() > 1) t.shape.push_back(static_cast<std::uint64_t>(values.channels()));
        }
        const float* data = values.ptr<float>();
        t.values.assign(data, data + count);
        tensors.push_back(std::move(t));
    }
    return tensors;
}

}  // namespace

EngineResult<EnginePlanPtr> engine_build(std::string_view model_bytes, std::span<const std::int64_t> fixed_input_shape,
                                         std::vector<EngineOutputDecl> outputs) {
    // OpenCV writes its own lines on standard error; this program keeps that stream for its own.
    static std::once_flag quiet;
    std::call_once(quiet, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
    return guarded([&]() -> EngineResult<EnginePlanPtr> {
        auto plan = std::make_shared<EnginePlan>();
        std::uint64_t count = 1;
        for (auto d : fixed_input_shape) {
            if (d <= 0 || d > (1 << 30)) return EngineError{{"the input shape cannot be fixed"}};
            plan->input_shape.push_back(static_cast<int>(d));
            count *= static_cast<std::uint64_t>(d);
        }
        plan->input_count = static_cast<std::size_t>(count);
        plan->net = cv::dnn::readNetFromONNX(model_bytes.data(), model_bytes.size());
        if (plan->net.empty()) return EngineError{{"the executor could not read the model"}};
        plan->outputs = std::move(outputs);
        for (const auto& o : plan->outputs) plan->output_names.push_back(o.name);
        const std::vector<float> zeros(plan->input_count, 0.0f);
        auto first = run_locked(*plan, zeros.data());
        if (auto* failed = std::get_if<EngineError>(&first)) return std::move(*failed);
        return EnginePlanPtr(std::move(plan));
    });
}

EngineResult<std::vector<EngineTensor>> engine_run(const EnginePlan& plan, std::span<const float> input) {
    if (input.size() != plan.input_count)
        return EngineError{{"the input holds " + std::to_string(input.size()) + " values, the model takes " +
                            std::to_string(plan.input_count)}};
    std::lock_guard<std::mutex> hold(plan.turn);
    return guarded([&] { return run_locked(plan, input.data()); });
}

std::size_t engine_input_size(const EnginePlan& plan) { return plan.input_count; }

int engine_thread_count() { return cv::getNumThreads(); }

std::uint64_t engine_plan_bytes(const EnginePlan& plan) {
    std::size_t weights = 0, blobs = 0;
    std::lock_guard<std::mutex> hold(plan.turn);
    try {
        plan.net.getMemoryConsumption(cv::dnn::MatShape(plan.input_shape.begin(), plan.input_shape.end()), weights, blobs);
    } catch (...) {
        return 0;
    }
    return weights + blobs;
}

void engine_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work) {
    if (count == 0) return;
    if (count == 1) return work(0);
    // OpenCV runs a parallel loop started inside another on the calling thread alone: each part's plan
    // runs on its own thread, and the parts share out the executor's threads between them.
    try {
        cv::parallel_for_(cv::Range(0, static_cast<int>(count)), [&](const cv::Range& parts) {
            for (int i = parts.start; i < parts.end; ++i) work(static_cast<std::size_t>(i));
        }, static_cast<double>(count));
    } catch (...) {
        // `work` does not throw: only the executor's own start can, and then no part ran.
    }
}

}  // namespace vuo
