// Damaged and hostile model files through the loader: each loads or ends in one of its messages, never a
// crash. The sanitizer build runs this file too.
#include <gtest/gtest.h>

#include "modules/models/image_onnx.h"
#include "tests/support/onnx_fixture.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// The loader's own messages; a cannot-run message is known by its two ends.
bool onnx_mutation_known_message(const std::string& m) {
    static const char* const exact[] = {
        "This file is not an ONNX model. Export your model to ONNX (a .onnx file) and upload that.",
        "This model does not take a picture as its input.",
        "This model wants its picture as something other than 32-bit decimals (f32). Export the model with an f32 "
        "input.",
        "This model does not take a picture: its input must have 4 dimensions (batch, channels, height, width).",
        "This ONNX model is larger than 1024 MB, which is more than Vuo Zurur loads. Export a smaller model.",
    };
    for (const char* e : exact)
        if (m == e) return true;
    auto between = [&](const std::string& head, const std::string& tail) {
        return m.rfind(head, 0) == 0 && m.size() >= head.size() + tail.size() &&
               m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
    };
    return between("This model takes ", " inputs. Vuo Zurur runs models that take one picture as input.") ||
           between("The model wants ", " bands.") || between("The model works on pictures ", ".") ||
           between("Vuo Zurur cannot run this ONNX model: ", ". It may use an operation that is not supported yet.");
}

TEST(OnnxMutationTest, DamagedModelsLoadOrSayWhy) {
    PictureModelSettings settings;
    settings.bands = {1, 2, 3};
    settings.input_size = 16;
    std::vector<std::pair<std::string, std::string>> cases;
    const std::pair<const char*, std::string> bases[] = {
        {"conv", onnx_conv_model()}, {"classifier", onnx_classifier_model()}, {"three", onnx_three_outputs_model()}};
    for (const auto& [name, bytes] : bases) {
        // Each byte flipped whole and in one bit (these found a value read before it is made, a graph with
        // no outputs, a stride of 0 and a node without inputs), and 49 cuts spread over the file.
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            for (unsigned char mask : {0xffu, 0x10u}) {
                std::string flipped = bytes;
                flipped[at] = static_cast<char>(static_cast<unsigned char>(flipped[at]) ^ mask);
                cases.emplace_back(std::string(name) + " flip " + std::to_string(mask) + " at " + std::to_string(at),
                                   std::move(flipped));
            }
        }
        for (std::size_t i = 1; i < 50; ++i) {
            const std::size_t length = bytes.size() * i / 50;
            cases.emplace_back(std::string(name) + " cut " + std::to_string(length), bytes.substr(0, length));
        }
        // Every 7th byte flipped at once.
        std::string scrambled = bytes;
        for (std::size_t at = 0; at < scrambled.size(); at += 7) scrambled[at] ^= 0x5a;
        cases.emplace_back(std::string(name) + " every 7th byte", std::move(scrambled));
    }
    cases.emplace_back("weights of 2^62 rows", onnx_huge_weight_dims_model());
    cases.emplace_back("weights shorter than their shape", onnx_short_weights_model());
    cases.emplace_back("graphs 200 deep", onnx_nested_graphs_model(200));
    cases.emplace_back("graphs 20 deep", onnx_nested_graphs_model(20));
    ASSERT_GE(cases.size(), 300u);

    std::size_t loaded_count = 0;
    for (const auto& [name, bytes] : cases) {
        auto loaded = load_onnx_picture_model_bytes(bytes, settings);
        if (!loaded) {
            EXPECT_EQ(loaded.error().kind, ErrorKind::invalid) << name;
            EXPECT_TRUE(onnx_mutation_known_message(loaded.error().message)) << name << ": " << loaded.error().message;
            continue;
        }
        ++loaded_count;
        // What loads also runs, or says why not.
        auto ran = run_model_on_chip(*loaded, std::vector<float>(3 * 16 * 16, 0.5f));
        if (!ran) {
            EXPECT_EQ(ran.error().kind, ErrorKind::invalid) << name << ": " << ran.error().message;
        }
    }
    EXPECT_GT(loaded_count, 0u);
    EXPECT_LT(loaded_count, cases.size());
}

}  // namespace
}  // namespace vuo
