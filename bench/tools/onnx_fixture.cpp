// Writes the test fixture's ONNX models to files, for the picture model benchmark and for checks by hand:
//   vuo_bench_onnx_fixture <kind> <path>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "tests/support/onnx_fixture.h"

using namespace vuo::testing;

// Looks up a model kind by name, builds that model in memory and writes its bytes to the given
// path. The table maps each name to a function, not to a finished model, so one run builds just
// the model asked for. Exit codes tell a bad call (2) from a failed write (1).
int main(int argc, char** argv) {
    // Wraps an edit into a maker with no arguments. The edit is captured by value because the
    // maker outlives this call, and each call of the maker starts from a fresh default spec, so an
    // entry lists just what differs from the defaults.
    auto conv = [](auto edit) {
        return [edit] {
            OnnxConvSpec spec;
            edit(spec);
            return onnx_conv_model(spec);
        };
    };
    // Input and weight channels have to be changed together for a consistent model:
    // "four_channels" sets both to 4, while "mismatched" changes the weights alone and so
    // disagrees with the input on purpose. Since the map is ordered, the usage text lists the
    // kinds alphabetically.
    const std::map<std::string, std::function<std::string()>> kinds = {
        {"conv", [] { return onnx_conv_model(); }},
        {"conv1", conv([](OnnxConvSpec& s) { s.input = onnx_symbolic_nchw(1); s.weight_in = 1; })},
        {"two_inputs", conv([](OnnxConvSpec& s) { s.second_input = true; })},
        {"weights_as_inputs", conv([](OnnxConvSpec& s) { s.ir_version = 3; s.weights_listed_as_inputs = true; })},
        {"f64", conv([](OnnxConvSpec& s) { s.element_type = 11; s.input_has_shape = false; })},
        {"flat", conv([](OnnxConvSpec& s) { s.input = onnx_dims({1, 3, 640}); })},
        {"four_channels", conv([](OnnxConvSpec& s) { s.input = onnx_dims({1, 4, 640, 640}); s.weight_in = 4; })},
        {"tall", conv([](OnnxConvSpec& s) { s.input = onnx_dims({1, 3, 512, 640}); })},
        {"wide", conv([](OnnxConvSpec& s) { s.input = onnx_dims({1, 3, 640, 512}); })},
        {"free_height", conv([](OnnxConvSpec& s) { s.input = onnx_dims({1, 3, 0, 640}); })},
        {"mismatched", conv([](OnnxConvSpec& s) { s.weight_in = 4; })},
        {"external", conv([](OnnxConvSpec& s) { s.external_location = "../vuo.db"; })},
        {"batch8", conv([](OnnxConvSpec& s) { s.input = onnx_dims({8, 3, 640, 640}); })},
        {"custom", [] { return onnx_custom_op_model(); }},
        {"argmax", [] { return onnx_argmax_model(); }},
        {"vector", [] { return onnx_vector_model(); }},
        {"three_outputs", [] { return onnx_three_outputs_model(); }},
        {"text", [] { return onnx_text_output_model(); }},
        {"expand", [] { return onnx_huge_expand_model(); }},
        {"classifier", [] { return onnx_classifier_model(); }},
        {"constant_box", [] { return onnx_constant_box_model(320, 320, 64, 32); }},
        // One class, as a detector taught on one kind of object answers.
        {"one_class_box", [] { return onnx_constant_box_model(320, 320, 100, 100, 1); }},
        // The picture model acceptance's three: one box at (100, 100) of 20 x 20 scored ship 0.9 and boat 0.1, the
        // scores water 0.2 and land 0.8, and the segmenter of band 1.
        {"box_at_100", [] { return onnx_constant_answer_model({100, 100, 20, 20, 0.9f, 0.1f}, {1, 6, 1}); }},
        {"scores_02_08", [] { return onnx_constant_answer_model({0.2f, 0.8f}, {1, 2}); }},
        {"band_segmenter", [] { return onnx_band_segmenter_model(); }},
        {"detector", [] { return onnx_detector_stack_model(640); }},
        {"detector_nhwc", [] { return onnx_detector_stack_model(640, true); }},
        {"segmenter", [] { return onnx_segmenter_stack_model(256); }},
    };
    // With a wrong argument count the name isn't looked up, so argv[1] is not read when it may be
    // absent; both mistakes end in the same usage text.
    auto found = argc == 3 ? kinds.find(argv[1]) : kinds.end();
    if (found == kinds.end()) {
        std::fprintf(stderr, "usage: vuo_bench_onnx_fixture <kind> <path>; kinds:");
        for (const auto& [name, make] : kinds) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    const std::string bytes = found->second();
    // Binary mode keeps the model's bytes from being altered by line ending translation.
    std::ofstream out(argv[2], std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers opening, writing and flushing, because a stream that failed earlier stays
    // failed. Without the flush, an error in the last buffered bytes would surface in the
    // destructor, where it goes unnoticed.
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
