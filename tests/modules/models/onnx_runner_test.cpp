// Loading ONNX picture models against their settings and running them one chip at a time, on models
// written by the test fixture.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "modules/models/image_onnx.h"
#include "tests/support/onnx_fixture.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Checks that ONNX picture models are accepted or refused against their settings, and that their
// answers match numbers worked out by hand or from the graph. The settings made here number the
// bands from 1 and fix the picture size; the load helper takes them with the model's bytes, and
// the run helper then feeds it one chip. A chip is a flat list of floats, band after band, and
// must hold bands × size × size values. Both helpers throw on failure, so tests of refusals call
// the loader or the runner directly. The last tests cover the error texts and the file size limit.
PictureModelSettings onnx_runner_settings(std::size_t bands, std::uint64_t size,
                                          ChannelOrder order = ChannelOrder::nchw) {
    PictureModelSettings s;
    for (std::size_t b = 0; b < bands; ++b) s.bands.push_back(b + 1);
    s.input_size = size;
    s.channel_order = order;
    return s;
}

// Loads a model the test expects to work. It throws instead of asserting because the ASSERT macros
// cannot be used in a function that returns a value. Messages start with `load:` here and with
// `run:` in onnx_runner_run, so a failure names its step.
OnnxPictureModel onnx_runner_load(const std::string& bytes, const PictureModelSettings& settings) {
    auto loaded = load_onnx_picture_model_bytes(bytes, settings);
    if (!loaded) throw std::runtime_error("load: " + loaded.error().message);
    return std::move(*loaded);
}

std::vector<ModelOutput> onnx_runner_run(const OnnxPictureModel& model, const std::vector<float>& chip) {
    auto ran = run_model_on_chip(model, chip);
    if (!ran) throw std::runtime_error("run: " + ran.error().message);
    return std::move(*ran);
}

// Band b of the chip holds the value b + 1 everywhere.
std::vector<float> onnx_runner_banded_chip(std::size_t bands, std::size_t size) {
    // With 3 bands of size 2 this gives 1 1 1 1 2 2 2 2 3 3 3 3. Bands that are constant but
    // different make the expected answers easy to work out and show up a swapped band.
    std::vector<float> chip;
    for (std::size_t b = 0; b < bands; ++b) chip.insert(chip.end(), size * size, static_cast<float>(b + 1));
    return chip;
}

const char* const kOnnxRunnerCannotRun = "Vuo Zurur cannot run this ONNX model: ";
const char* const kOnnxRunnerCannotRunEnd = ". It may use an operation that is not supported yet.";

// The message has the cannot-run form: fixed ends, one line, at most 160 characters between them.
void expect_onnx_cannot_run(const std::string& message, const std::string& holds, const std::string& row) {
    const std::string head = kOnnxRunnerCannotRun, tail = kOnnxRunnerCannotRunEnd;
    ASSERT_EQ(message.rfind(head, 0), 0u) << row << ": " << message;
    // This has to stop the function, not just report. The sizes are unsigned, so with a shorter
    // message the subtractions below would wrap round to huge numbers.
    ASSERT_GE(message.size(), head.size() + tail.size()) << row;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << row << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << row << ": " << message;
    const std::string middle = message.substr(head.size(), message.size() - head.size() - tail.size());
    // The limit counts characters, not bytes: 160 accented letters may take 320 bytes and still
    // fit.
    EXPECT_LE(code_point_length(middle), 160u) << row << ": " << message;
    EXPECT_FALSE(middle.empty()) << row;
    EXPECT_NE(middle.find(holds), std::string::npos) << row << ": " << message;
}

// Each spec changes one or two things in the fixture's convolution model, and each row pairs such
// a model with settings. Rows either load, are refused by the checks on the one input, or pass
// those checks and fail in the engine.
TEST(OnnxRunnerTest, LoadChecksTheOneInputAgainstTheSettings) {
    const std::string not_onnx =
        "This file is not an ONNX model. Export your model to ONNX (a .onnx file) and upload that.";
    OnnxConvSpec two;
    two.second_input = true;
    // ONNX files of IR version 3 must list their weights among the graph's inputs. The loader may
    // count only real inputs, or such a model would be refused for taking several. The row for
    // this spec must load.
    OnnxConvSpec ir3;
    ir3.ir_version = 3;
    ir3.weights_listed_as_inputs = true;
    OnnxConvSpec f64;
    // This input has the wrong number type and no shape as well. The missing shape must not hide
    // the type: the row expects the message about f32, while the f32 input without a shape below
    // loads.
    f64.element_type = 11;
    f64.input_has_shape = false;
    OnnxConvSpec untyped;
    untyped.input_has_type = false;
    OnnxConvSpec shapeless;
    shapeless.input_has_shape = false;
    OnnxConvSpec flat;
    flat.input = onnx_dims({1, 3, 640});
    OnnxConvSpec four;
    four.input = onnx_dims({1, 4, 640, 640});
    // The weights follow the input's 4 channels, so the model agrees with itself and only the
    // settings' 3 bands are wrong. The same bytes are used again with channels last, where the 640
    // in the last place is read as the channel count.
    four.weight_in = 4;
    OnnxConvSpec tall;
    // `tall` is wrong in height only and `wide` in width only, so both sides must be compared with
    // `input_size`. Checking one side would let one of the two through.
    tall.input = onnx_dims({1, 3, 512, 640});
    OnnxConvSpec wide;
    wide.input = onnx_dims({1, 3, 640, 512});
    OnnxConvSpec free_height;
    free_height.input = onnx_dims({1, 3, 0, 640});
    OnnxConvSpec negative;
    negative.input = onnx_dims({-1, 3, -5, 640});
    OnnxConvSpec mismatched;
    // Here only the weights ask for 4 channels, and the input does not say so. The checks against
    // the settings find nothing wrong, and the engine refuses the model.
    mismatched.weight_in = 4;

    struct LoadRow {
        const char* name;
        std::string bytes;
        PictureModelSettings settings;
        std::string error;  // empty: loads; cannot-run rows give the text the middle holds
        bool cannot_run = false;
    };
    // The PNG row passes a length because its bytes contain zeros, at which a plain C string would
    // end: 8 bytes of signature, 4 of chunk length and 4 of `IHDR` make 16.
    const LoadRow rows[] = {
        {"text", "hello, model", onnx_runner_settings(3, 640), not_onnx},
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), onnx_runner_settings(3, 640), not_onnx},
        {"no bytes", "", onnx_runner_settings(3, 640), not_onnx},
        {"a model without a graph", std::string("\x08\x08", 2), onnx_runner_settings(3, 640), not_onnx},
        {"two inputs", onnx_conv_model(two), onnx_runner_settings(3, 640),
         "This model takes 2 inputs. Vuo Zurur runs models that take one picture as input."},
        {"weights among the inputs", onnx_conv_model(ir3), onnx_runner_settings(3, 32), ""},
        {"f64 without a shape", onnx_conv_model(f64), onnx_runner_settings(3, 640),
         "This model wants its picture as something other than 32-bit decimals (f32). Export the model with an f32 "
         "input."},
        {"untyped input", onnx_conv_model(untyped), onnx_runner_settings(3, 640),
         "This model does not take a picture as its input."},
        {"no shape", onnx_conv_model(shapeless), onnx_runner_settings(3, 32), ""},
        {"three dimensions", onnx_conv_model(flat), onnx_runner_settings(3, 640),
         "This model does not take a picture: its input must have 4 dimensions (batch, channels, height, width)."},
        {"4 channels for 3 bands", onnx_conv_model(four), onnx_runner_settings(3, 640),
         "The model wants 4 input channels but you chose 3 bands. Change `bands` so it lists 4 bands."},
        {"nhwc reads the last dimension", onnx_conv_model(four), onnx_runner_settings(3, 640, ChannelOrder::nhwc),
         "The model wants 640 input channels but you chose 3 bands. Change `bands` so it lists 640 bands."},
        {"height differs", onnx_conv_model(tall), onnx_runner_settings(3, 640),
         "The model works on pictures 512 pixels across, but `input_size` is 640. Set `input_size` to 512."},
        {"width differs", onnx_conv_model(wide), onnx_runner_settings(3, 640),
         "The model works on pictures 512 pixels across, but `input_size` is 640. Set `input_size` to 512."},
        {"a 0 counts as free", onnx_conv_model(free_height), onnx_runner_settings(3, 640), ""},
        {"negative dimensions count as free", onnx_conv_model(negative), onnx_runner_settings(3, 640), ""},
        {"symbolic takes any bands and size", onnx_classifier_model(5, 2), onnx_runner_settings(5, 48), ""},
        {"a custom operation", onnx_custom_op_model(), onnx_runner_settings(3, 32), "Frobnicate", true},
        {"weights for 4 channels on 3", onnx_conv_model(mismatched), onnx_runner_settings(3, 32), "channels", true},
        {"an Expand past any memory", onnx_huge_expand_model(), onnx_runner_settings(3, 32),
         "a tensor of 1 x 64 x 4096 x 4096 values is too large", true},
        {"weights of 2^62 rows", onnx_huge_weight_dims_model(), onnx_runner_settings(3, 32), "values is too large",
         true},
        {"weights shorter than their shape", onnx_short_weights_model(), onnx_runner_settings(3, 32),
         "do not fill their shape", true},
        {"nested graphs 200 deep", onnx_nested_graphs_model(200), onnx_runner_settings(3, 32), not_onnx},
    };
    for (const auto& row : rows) {
        auto loaded = load_onnx_picture_model_bytes(row.bytes, row.settings);
        if (row.error.empty()) {
            EXPECT_TRUE(loaded) << row.name << ": " << (loaded ? "" : loaded.error().message);
            continue;
        }
        ASSERT_FALSE(loaded) << row.name;
        EXPECT_EQ(loaded.error().kind, ErrorKind::invalid) << row.name;
        // Cannot-run messages carry text from the engine, so only their form and one telling piece
        // are checked. All other messages are fixed and are compared whole.
        if (row.cannot_run) expect_onnx_cannot_run(loaded.error().message, row.error, row.name);
        else EXPECT_EQ(loaded.error().message, row.error) << row.name;
    }
}

// Runs small models whose answers can be worked out by hand, each in a block of its own so that no
// model or chip is shared between cases.
TEST(OnnxRunnerTest, EngineConformance) {
    // nhwc: band-major chips are interleaved on the way in.
    {
        auto model = onnx_runner_load(onnx_identity_model({1, 2, 2, 2}), onnx_runner_settings(2, 2, ChannelOrder::nhwc));
        // Band 1 is 1 2 3 4 and band 2 is 5 6 7 8. Pixel by pixel that makes 1 5, 2 6, 3 7, 4 8,
        // and the identity model returns just what it was fed. Without the interleaving the answer
        // would still read 1 to 8.
        auto outs = onnx_runner_run(model, {1, 2, 3, 4, 5, 6, 7, 8});
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].name, "output");
        EXPECT_EQ(outs[0].shape, (std::vector<std::uint64_t>{1, 2, 2, 2}));
        EXPECT_EQ(outs[0].values, (std::vector<float>{1, 5, 2, 6, 3, 7, 4, 8}));
    }
    // A symbolic input is fixed to the settings' size; the Conv's answer is the mean plus its bias.
    for (std::uint64_t size : {64u, 640u}) {
        auto model = onnx_runner_load(onnx_conv_model(), onnx_runner_settings(3, size));
        EXPECT_EQ(model.output_names, (std::vector<std::string>{"output"}));
        auto outs = onnx_runner_run(model, std::vector<float>(3 * size * size, 1.0f));
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].shape, (std::vector<std::uint64_t>{1, 2, size, size}));
        // The middle pixel has all 9 neighbours, so the edge plays no part: 1 plus the bias of 0.1
        // gives 1.1. For size 64 its index is 32 × 64 + 32 = 2080. The second channel starts size
        // × size values later and has a bias of 0.2.
        const std::size_t centre = (size / 2) * size + size / 2;
        EXPECT_NEAR(outs[0].values[centre], 1.1f, 1e-5);
        EXPECT_NEAR(outs[0].values[size * size + centre], 1.2f, 1e-5);
        EXPECT_NEAR(outs[0].values[0], 4.0f / 9.0f + 0.1f, 1e-5);  // a corner sees 4 of 9 pixels
    }
    // Whole numbers come back as 32-bit floats with their own shape.
    {
        auto model = onnx_runner_load(onnx_argmax_model(), onnx_runner_settings(3, 16));
        // The bands hold 1, 2 and 3, so the largest is the third, whose index counted from 0 is 2.
        // All 16 × 16 = 256 pixels give that index, and the channel dimension is gone from the
        // shape.
        auto outs = onnx_runner_run(model, onnx_runner_banded_chip(3, 16));
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].shape, (std::vector<std::uint64_t>{1, 16, 16}));
        EXPECT_EQ(outs[0].values, std::vector<float>(256, 2.0f));
    }
    // A 1-D answer keeps one dimension.
    {
        auto model = onnx_runner_load(onnx_vector_model(), onnx_runner_settings(3, 8));
        auto outs = onnx_runner_run(model, onnx_runner_banded_chip(3, 8));
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].shape, (std::vector<std::uint64_t>{3}));
        EXPECT_EQ(outs[0].values, (std::vector<float>{1, 2, 3}));
    }
    // Three answers in graph order, one of them unnamed.
    {
        auto model = onnx_runner_load(onnx_three_outputs_model(), onnx_runner_settings(3, 4));
        // The unnamed answer keeps its place with an empty name. Dropping it would shift `labels`
        // by one and pair the names with the wrong answers.
        EXPECT_EQ(model.output_names, (std::vector<std::string>{"boxes", "", "labels"}));
        auto outs = onnx_runner_run(model, onnx_runner_banded_chip(3, 4));
        ASSERT_EQ(outs.size(), 3u);
        EXPECT_EQ(outs[0].name, "boxes");
        EXPECT_EQ(outs[1].name, "");
        EXPECT_EQ(outs[2].name, "labels");
        EXPECT_EQ(outs[0].shape, (std::vector<std::uint64_t>{1, 4, 4, 4}));
        EXPECT_EQ(outs[1].shape, (std::vector<std::uint64_t>{1, 4, 4, 4}));
        EXPECT_EQ(outs[2].shape, (std::vector<std::uint64_t>{1, 1, 4, 4}));
        // boxes: 2 (the mean of 1, 2, 3) plus the bias; the unnamed answer is its sigmoid.
        EXPECT_NEAR(outs[0].values[0], 2.1f, 1e-5);
        // The sigmoid of 2.1 is about 0.891.
        EXPECT_NEAR(outs[1].values[0], 1.0f / (1.0f + std::exp(-2.1f)), 1e-5);
        EXPECT_EQ(outs[2].values, std::vector<float>(16, 2.0f));
    }
    // A fixed batch of 8 is no fault of the checks: it either runs at batch 1 or cannot run.
    {
        OnnxConvSpec batch;
        batch.input = onnx_dims({8, 3, 16, 16});
        auto loaded = load_onnx_picture_model_bytes(onnx_conv_model(batch), onnx_runner_settings(3, 16));
        if (loaded) {
            auto outs = onnx_runner_run(*loaded, std::vector<float>(3 * 256, 0.5f));
            ASSERT_EQ(outs.size(), 1u);
            EXPECT_EQ(outs[0].shape, (std::vector<std::uint64_t>{1, 2, 16, 16}));
        } else {
            expect_onnx_cannot_run(loaded.error().message, "", "batch of 8");
        }
    }
    // Text is no answer.
    {
        auto model = onnx_runner_load(onnx_text_output_model(), onnx_runner_settings(3, 4));
        // The model loads without complaint, since its answer is only turned into numbers after a
        // run. The chip has the right length, 3 × 4 × 4 = 48, so the refusal is about the answer
        // and not the input.
        auto ran = run_model_on_chip(model, std::vector<float>(48, 1.0f));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, ErrorKind::invalid);
        EXPECT_EQ(ran.error().message.rfind("The model gave an answer that is not numbers: ", 0), 0u)
            << ran.error().message;
    }
    // A chip of the wrong length never reaches the engine.
    {
        auto model = onnx_runner_load(onnx_conv_model(), onnx_runner_settings(3, 8));
        // The right length is 3 × 8 × 8 = 192. Tried are no values at all, one too few and one too
        // many.
        for (std::size_t length : {0u, 191u, 193u}) {
            auto ran = run_model_on_chip(model, std::vector<float>(length, 1.0f));
            ASSERT_FALSE(ran) << length;
            // The length of a chip is up to the calling code, not to the user's model. The error
            // is therefore `internal` with a general text, where a bad model gives `invalid` and
            // an explanation.
            EXPECT_EQ(ran.error().kind, ErrorKind::internal);
            EXPECT_EQ(ran.error().message, "internal error");
        }
    }
    // Runs carry nothing over: the second chip's answer is what a fresh load gives for it.
    {
        const std::string bytes = onnx_segmenter_stack_model(32);
        auto model = onnx_runner_load(bytes, onnx_runner_settings(3, 32));
        std::vector<float> a(3 * 32 * 32), b(3 * 32 * 32);
        // Two patterns of fractions from 0 up to but not including 1, with different periods, so
        // that the chips differ over most of their length.
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<float>(i % 17) / 17.0f;
            b[i] = static_cast<float>((i * 7) % 23) / 23.0f;
        }
        auto first = onnx_runner_run(model, a);
        auto second = onnx_runner_run(model, b);
        auto fresh = onnx_runner_run(onnx_runner_load(bytes, onnx_runner_settings(3, 32)), b);
        // The values are compared exactly, as a tolerance could hide a small trace of the first
        // chip. The next check guards this one: a model that ignored its input would pass here,
        // but not there.
        EXPECT_EQ(second[0].values, fresh[0].values);
        EXPECT_NE(first[0].values, second[0].values);
        EXPECT_EQ(second[0].shape, (std::vector<std::uint64_t>{1, 2, 32, 32}));
    }
}

// x × sigmoid(x) may be run as one fused step; every form of the pair answers what its graph says.
TEST(OnnxRunnerTest, SigmoidProductsAnswerTheirGraph) {
    const std::size_t size = 8, plane = size * size;
    std::vector<float> chip(3 * plane);
    // (i × 37) % 101 runs from 0 to 100, so the values lie between -5 and 5. Both signs are needed
    // to tell the forms apart: for 2, x × sigmoid(x) is about 1.76 and x × sigmoid(-x) about 0.24.
    for (std::size_t i = 0; i < chip.size(); ++i) chip[i] = static_cast<float>((i * 37) % 101) / 10.0f - 5.0f;
    // The plain convolution's answer serves as x. The wanted products are worked out from it here
    // in the test, so they do not depend on how the engine runs the pair.
    const auto conv = onnx_runner_run(onnx_runner_load(onnx_conv_model(), onnx_runner_settings(3, size)), chip);
    const std::vector<float>& c = conv.at(0).values;
    ASSERT_EQ(c.size(), 2 * plane);
    auto sigmoid = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    struct Row {
        const char* name;
        OnnxSigmoidProduct form;
        bool negated;
        std::vector<std::string> outputs;
    };
    // The last two rows are the traps for fusing. In one the sigmoid is itself an answer and must
    // survive; in the other it is taken of -x, so running the pair as x × sigmoid(x) would give
    // wrong numbers.
    const Row rows[] = {
        {"x * sigmoid(x)", OnnxSigmoidProduct::plain, false, {"output"}},
        {"sigmoid(x) * x", OnnxSigmoidProduct::sigmoid_first, false, {"output"}},
        {"sigmoid(x) also answered", OnnxSigmoidProduct::sigmoid_answered, false, {"output", "squashed"}},
        {"x * sigmoid(-x)", OnnxSigmoidProduct::of_negated, true, {"output"}},
    };
    for (const Row& row : rows) {
        auto model = onnx_runner_load(onnx_sigmoid_product_model(row.form), onnx_runner_settings(3, size));
        EXPECT_EQ(model.output_names, row.outputs) << row.name;
        auto outs = onnx_runner_run(model, chip);
        ASSERT_EQ(outs.size(), row.outputs.size()) << row.name;
        ASSERT_EQ(outs[0].values.size(), c.size()) << row.name;
        EXPECT_EQ(outs[0].shape, (std::vector<std::uint64_t>{1, 2, size, size})) << row.name;
        for (std::size_t i = 0; i < c.size(); ++i) {
            const float want = c[i] * sigmoid(row.negated ? -c[i] : c[i]);
            // The allowed error is 1e-5 for values up to 1 and grows with larger ones: for 4 it is
            // 4e-5. Floats are less fine the larger they get.
            ASSERT_NEAR(outs[0].values[i], want, 1e-5f * std::max(1.0f, std::fabs(want))) << row.name << " at " << i;
        }
        if (row.outputs.size() == 2) {
            ASSERT_EQ(outs[1].values.size(), c.size());
            for (std::size_t i = 0; i < c.size(); ++i) ASSERT_NEAR(outs[1].values[i], sigmoid(c[i]), 1e-6f) << i;
        }
    }
}

// Models run side by side, each part with its own, answer exactly what they answer one after another, and
// every part runs once.
TEST(OnnxRunnerTest, ModelsRunSideBySideAnswerAsOneByOne) {
    // Four parts with three chips each make 12 chips. All models are loaded from the same bytes,
    // so which part handles a chip must make no difference.
    const std::size_t size = 32, parts = 4, chips_each = 3;
    const auto settings = onnx_runner_settings(3, size);
    std::vector<std::vector<float>> chips;
    for (std::size_t c = 0; c < parts * chips_each; ++c) {
        std::vector<float> chip(3 * size * size);
        // The chip number shifts the pattern by 7 steps, so the chips differ and an answer stored
        // under the wrong chip is noticed. Values lie between -5 and about 5.7.
        for (std::size_t i = 0; i < chip.size(); ++i) chip[i] = static_cast<float>((i * 31 + c * 7) % 97) / 9.0f - 5.0f;
        chips.push_back(std::move(chip));
    }
    const std::string bytes = onnx_detector_stack_model(static_cast<std::int64_t>(size));
    std::vector<OnnxPictureModel> models;
    for (std::size_t p = 0; p < parts; ++p) models.push_back(onnx_runner_load(bytes, settings));
    EXPECT_GT(onnx_model_bytes(models[0]), bytes.size() / 2);  // at least its weights
    // The reference comes from the first model alone, one chip after another, before anything runs
    // side by side.
    std::vector<std::vector<float>> alone;
    for (const auto& chip : chips) alone.push_back(onnx_runner_run(models[0], chip).at(0).values);

    // Both lists get their full size before the parts start. Each part then writes only to its own
    // counter and its own chips' places, so no lock is needed. Appending from several parts would
    // break this.
    std::vector<std::vector<float>> together(chips.size());
    std::vector<int> calls(parts, 0);
    run_models_side_by_side(parts, [&](std::size_t p) {
        ++calls[p];
        // Part p takes every fourth chip from p on: part 1 takes chips 1, 5 and 9. No chip goes to
        // two parts and none is left out.
        for (std::size_t c = p; c < chips.size(); c += parts) {
            auto ran = run_model_on_chip(models[p], chips[c]);
            // A failed run leaves its place empty, so the comparison at the end fails and names
            // the chip.
            if (ran) together[c] = std::move(ran->at(0).values);
        }
    });
    EXPECT_EQ(calls, std::vector<int>(parts, 1));
    for (std::size_t c = 0; c < chips.size(); ++c) EXPECT_EQ(together[c], alone[c]) << "chip " << c;
}

// Tests the steps that turn engine errors and engine answers into what the user sees, with values
// made by hand and no model loaded.
TEST(OnnxRunnerTest, ShortErrorTextAndItsMessages) {
    const std::string long_text(300, 'x');
    // The parts are joined with a colon and a space, and the text ends at the first line break. So
    // `c` and the long third part are both lost. The next two lines check the cut at 160
    // characters and that a carriage return is not left at the end.
    EXPECT_EQ(short_error_text(EngineError{{"a", "b\nc", long_text}}), "a: b");
    EXPECT_EQ(short_error_text(EngineError{{long_text}}), std::string(160, 'x'));
    EXPECT_EQ(short_error_text(EngineError{{"one\r\ntwo"}}), "one");
    // 200 two-byte characters are cut at 160 characters, never inside one.
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
    // Each of these characters takes 2 bytes, so 160 of them are 320 bytes. A cut at 160 bytes
    // would keep only 80.
    EXPECT_EQ(short_error_text(EngineError{{accents}}), accents.substr(0, 320));
    EXPECT_EQ(cannot_run_error(EngineError{{"Can't create layer", "of type X"}}).message,
              "Vuo Zurur cannot run this ONNX model: Can't create layer: of type X. It may use an operation that is "
              "not supported yet.");

    EngineTensor text;
    text.element_type = 8;
    text.shape = {2};
    text.values = {0, 0};
    // The values are two plain zeros that would pass as numbers. The refusal must come from the
    // element type, not from the values.
    auto refused = model_output_numbers(text, 0, {"words"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("The model gave an answer that is not numbers: ", 0), 0u);
    EngineTensor counts;
    counts.element_type = 7;
    counts.shape = {2, 2};
    counts.values = {1, 2, 3, 4};
    // Answer number 1 has no entry in a list of one name. It gets an empty name, and its numbers
    // are still returned.
    auto named = model_output_numbers(counts, 1, {"only one"});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "");
    EXPECT_EQ(named->values, (std::vector<float>{1, 2, 3, 4}));
    // The shape 2 × 2 calls for 4 values and now there are 3. That is a fault between engine and
    // runner, not in the user's model, hence `internal`.
    counts.values.pop_back();
    auto short_values = model_output_numbers(counts, 0, {"a"});
    ASSERT_FALSE(short_values);
    EXPECT_EQ(short_values.error().kind, ErrorKind::internal);
}

// Gives the highest memory use of the process so far, which Linux counts in KiB. It can only rise,
// so the difference between two readings shows how far the work between them pushed the peak.
long onnx_runner_peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Shows that the size is checked before the content is read, by watching the memory peak around a
// load that must be refused.
TEST(OnnxRunnerTest, FilesPastTheLimitAreRefusedUnread) {
    const auto folder = make_temp_folder("vuo-onnx-");
    const auto path = folder / "big.onnx";
    { std::ofstream(path) << ""; }
    // 1073741825 is 1024 × 1024 × 1024 + 1, one byte past the limit. Growing an empty file this
    // way fills it with zeros without writing them out.
    ASSERT_EQ(::truncate(path.c_str(), 1073741825), 0);
    const long before = onnx_runner_peak_kib();
    auto loaded = load_onnx_picture_model(path, onnx_runner_settings(3, 640));
    const long after = onnx_runner_peak_kib();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message,
              "This ONNX model is larger than 1024 MB, which is more than Vuo Zurur loads. Export a smaller model.");
    // Reading the file into memory would need about 1 GiB. The 64 MiB allowed here leaves room for
    // unrelated growth but not for that.
    EXPECT_LE(after - before, 64 * 1024);

    // One byte less is read, and is not a model.
    ASSERT_EQ(::truncate(path.c_str(), 1024), 0);
    // The file now holds 1024 zero bytes. It passes the size check, is read, and fails on its
    // content.
    auto small = load_onnx_picture_model(path, onnx_runner_settings(3, 640));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message,
              "This file is not an ONNX model. Export your model to ONNX (a .onnx file) and upload that.");
    // A file that is not there gets the same message as one that is not a model, so a caller
    // cannot tell the two apart by the text.
    auto missing = load_onnx_picture_model(folder / "none.onnx", onnx_runner_settings(3, 640));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, small.error().message);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vuo
