#pragma once
// Small ONNX models written in C++ for the picture model tests and benchmarks. Only the .cpp knows the
// ONNX protobuf classes; callers get the model's bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace vuo::testing {

// One input dimension: a number, or a named (symbolic) one when `symbol` is set.
struct OnnxDim {
    std::int64_t value = 0;
    std::string symbol;
};
std::vector<OnnxDim> onnx_dims(const std::vector<std::int64_t>& values);
// [N, channels, H, W] with N, H and W named.
std::vector<OnnxDim> onnx_symbolic_nchw(std::int64_t channels);

// A Conv (3 x 3, pads 1, stride 1) from `weight_in` to `out` channels with weights of 1/(9 x weight_in)
// and bias 0.1 x (o + 1), so a constant input c gives about c + 0.1 x (o + 1) away from the border.
struct OnnxConvSpec {
    std::vector<OnnxDim> input = onnx_symbolic_nchw(3);
    bool input_has_shape = true;
    bool input_has_type = true;
    int element_type = 1;  // ONNX's FLOAT
    std::int64_t weight_in = 3;
    std::int64_t out = 2;
    std::int64_t ir_version = 8;
    bool weights_listed_as_inputs = false;  // IR 3 style: initializers also among the graph's inputs
    std::string external_location;          // set: the weights claim to live in this outside file
    bool second_input = false;              // a second real input, added to the Conv's answer
};
std::string onnx_conv_model(const OnnxConvSpec& spec = {});

// The conv model's Conv c (2 channels), then Mul(c, Sigmoid(c)) as SiLU is exported; or Mul(Sigmoid(c), c); or
// the same with Sigmoid(c) also an answer ("squashed"); or Mul(c, Sigmoid(-c)).
enum class OnnxSigmoidProduct { plain, sigmoid_first, sigmoid_answered, of_negated };
std::string onnx_sigmoid_product_model(OnnxSigmoidProduct form);
// Identity over an input of the given shape: the output is exactly what went in.
std::string onnx_identity_model(const std::vector<std::int64_t>& shape);
// ArgMax over the channels of [1, 3, H, W] (keepdims 0): an int64 answer of shape [1, H, W].
std::string onnx_argmax_model();
// GlobalAveragePool then Reshape to [3]: a one-dimensional answer of 3 values on [1, 3, H, W].
std::string onnx_vector_model();
// Three answers named "boxes", "" and "labels" on [1, 3, H, W] (Identity, Sigmoid, ArgMax).
std::string onnx_three_outputs_model();
// A node of the domain "com.example" with the operation "Frobnicate".
std::string onnx_custom_op_model();
// Cast of the input to text: an answer that is not numbers.
std::string onnx_text_output_model();
// Conv 1 x 1, GlobalAveragePool, then Expand to [1, 64, 4096, 4096]: shapes far too large to hold.
std::string onnx_huge_expand_model();
// GlobalAveragePool, Conv 1 x 1 to `classes` channels, Reshape to [1, classes]; class i scores i + mean.
std::string onnx_classifier_model(std::int64_t channels = 3, std::int64_t classes = 4);
// Conv 1 x 1 from 3 bands to 2 channels on [1, 3, H, W]: channel 0 is the constant `floor`, channel 1 is
// band 1, so a segmenter calls class 1 every pixel whose first band is above `floor`.
std::string onnx_band_segmenter_model(float floor = 0.5f);
// Answers `values` in `shape` whatever the picture on [1, 3, H, W] (GlobalAveragePool, a Conv 1 x 1 with zero
// weights and the values as its bias, Reshape).
std::string onnx_constant_answer_model(const std::vector<float>& values, const std::vector<std::int64_t>& shape);
// A detector that answers the same box [1, 5 + classes, 1] whatever the picture: centre (x, y), size
// (w, h), objectness 0.9 and class scores with class `best` at 0.8, the rest 0.1.
std::string onnx_constant_box_model(float x, float y, float w, float h, std::int64_t classes = 2,
                                    std::int64_t best = 0);
// Models that ask for more than any file should: the Conv's weights claiming 2^62 rows, weights whose bytes
// stop short of their shape, and an If whose branches nest `depth` graphs deep.
std::string onnx_huge_weight_dims_model();
std::string onnx_short_weights_model();
std::string onnx_nested_graphs_model(int depth);
// The benchmark's detector-shaped stack at `size`: eight Conv 3 x 3 (stride 2 every other layer) with
// SiLU, 16 to 128 channels, then a 1 x 1 head to 84 channels reshaped to [1, 84, cells] and decoded as an
// exported detector's: centre and size in pixels (sizes positive), then 80 class scores in 0..1 that pass 0.25
// only where an object is, at about one cell in 25. With `nhwc` the input is [1, size, size, 3] and a
// Transpose puts the channels first.
std::string onnx_detector_stack_model(std::int64_t size = 640, bool nhwc = false);
// The benchmark's segmenter at `size`: four Conv 3 x 3 with pads, 3 to 32 to 2 channels.
std::string onnx_segmenter_stack_model(std::int64_t size = 256);

}  // namespace vuo::testing
