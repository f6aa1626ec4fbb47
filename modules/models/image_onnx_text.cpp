// What an ONNX picture model's failures and answers read as; shared by the program and the library that
// loads and runs the models.
#include "modules/models/image_onnx.h"

#include "kernel/text.h"

namespace vuo {

namespace {

// ONNX's element type codes of answers that are not numbers.
constexpr int kOnnxString = 8;
constexpr int kOnnxComplex64 = 14;
constexpr int kOnnxComplex128 = 15;

}  // namespace

// Joins the causes first and cuts afterwards, so a line break inside the first cause also drops
// the later ones: causes "load failed" and "bad node\nat 3" give "load failed: bad node". No
// causes give an empty text.
std::string short_error_text(const EngineError& error) {
    std::string text;
    for (std::size_t i = 0; i < error.causes.size(); ++i) text += (i ? ": " : "") + error.causes[i];
    if (auto br = text.find('\n'); br != std::string::npos) text.erase(br);
    // Cutting at the "\n" of a "\r\n" break leaves the "\r" at the end.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return first_code_points(text, 160);
}

Error cannot_run_error(const EngineError& error) {
    return invalid("Vuo Zurur cannot run this ONNX model: " + short_error_text(error) +
                   ". It may use an operation that is not supported yet.");
}

Result<ModelOutput> model_output_numbers(EngineTensor tensor, std::size_t position,
                                         const std::vector<std::string>& names) {
    // A position past the end of the names gives an empty name rather than a failure.
    const std::string name = position < names.size() ? names[position] : "";
    const int type = tensor.element_type;
    if (type == kOnnxString || type == kOnnxComplex64 || type == kOnnxComplex128) {
        const std::string what = type == kOnnxString ? "text" : "complex numbers";
        return invalid("The model gave an answer that is not numbers: " +
                       short_error_text(EngineError{{"output " + std::to_string(position + 1) + " holds " + what}}));
    }
    // Starting at 1 lets an empty shape stand for a single value, while a dimension of 0 asks for
    // no values.
    std::uint64_t count = 1;
    for (auto d : tensor.shape) count *= d;
    // Must come before the moves below, which empty the tensor. A shape of 2 x 3 needs exactly 6
    // values.
    if (count != tensor.values.size())
        return internal_error("output " + std::to_string(position + 1) + " holds " +
                              std::to_string(tensor.values.size()) + " values for a shape of " + std::to_string(count));
    return ModelOutput{name, std::move(tensor.shape), std::move(tensor.values)};
}

}  // namespace vuo
