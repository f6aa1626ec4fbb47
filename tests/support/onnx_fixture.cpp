/*
 * Builds small ONNX models in memory and returns them as serialized bytes, ready to be loaded or
 * saved by a test. The private helpers add inputs, outputs, constants and nodes to a graph, and
 * each public builder starts from a common empty model, wires these parts together by tensor name
 * and serializes the result. A node's input must therefore match the name of a graph input, a
 * constant or an earlier node's output. Some builders parse a finished convolution model again and
 * damage its first constant, and two build larger stacks with repeatable pseudo-random weights.
 */
#include "tests/support/onnx_fixture.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <stdexcept>

namespace vuo::testing {

namespace {

using onnx::AttributeProto;
using onnx::GraphProto;
using onnx::ModelProto;
using onnx::NodeProto;
using onnx::TensorProto;
using onnx::ValueInfoProto;

// Holds what the builders share: the IR version, one operator set for the default domain and a
// named graph. The opset decides how operators take their arguments; at 13, for instance, Reshape
// gets its shape as an input tensor.
ModelProto onnx_fixture_model(std::int64_t ir_version = 8, std::int64_t opset = 13) {
    ModelProto model;
    model.set_ir_version(ir_version);
    model.set_producer_name("vuo-tests");
    model.add_opset_import()->set_version(opset);
    model.mutable_graph()->set_name("fixture");
    return model;
}

// A null `dims` leaves the shape out altogether, meaning unknown rank. A pointer to an empty list
// still creates a shape, which then describes a scalar.
void onnx_fixture_value(ValueInfoProto* value, const std::string& name, int element_type,
                        const std::vector<OnnxDim>* dims) {
    value->set_name(name);
    auto* tensor = value->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(element_type);
    if (!dims) return;
    auto* shape = tensor->mutable_shape();
    for (const OnnxDim& dim : *dims) {
        auto* d = shape->add_dim();
        // A symbol takes precedence over the number, so the value beside a named dimension is
        // ignored.
        if (!dim.symbol.empty()) d->set_dim_param(dim.symbol);
        else d->set_dim_value(dim.value);
    }
}

void onnx_fixture_input(GraphProto* graph, const std::string& name, const std::vector<OnnxDim>& dims,
                        int element_type = TensorProto::FLOAT) {
    onnx_fixture_value(graph->add_input(), name, element_type, &dims);
}

// Outputs declare their element type only: shape inference fills in the rest.
void onnx_fixture_output(GraphProto* graph, const std::string& name, int element_type = TensorProto::FLOAT) {
    onnx_fixture_value(graph->add_output(), name, element_type, nullptr);
}

// The benchmark's models declare their output shapes, so executors that want them can read the files as they are.
void onnx_fixture_shaped_output(GraphProto* graph, const std::string& name, const std::vector<std::int64_t>& dims) {
    const auto shape = onnx_dims(dims);
    onnx_fixture_value(graph->add_output(), name, TensorProto::FLOAT, &shape);
}

// Adds a constant whose contents are stored as raw bytes, copied in host order; ONNX defines raw
// data as little-endian. The number of values isn't checked against `dims`, so callers must keep
// the two in step. The returned pointer belongs to the graph.
TensorProto* onnx_fixture_floats(GraphProto* graph, const std::string& name, const std::vector<std::int64_t>& dims,
                                 const std::vector<float>& values) {
    TensorProto* t = graph->add_initializer();
    t->set_name(name);
    t->set_data_type(TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
    return t;
}

// Adds a one-dimensional INT64 constant as long as the list, the form Reshape and Expand expect
// for a target shape: {1, 64} becomes a tensor with the single dimension 2.
void onnx_fixture_int64s(GraphProto* graph, const std::string& name, const std::vector<std::int64_t>& values) {
    TensorProto* t = graph->add_initializer();
    t->set_name(name);
    t->set_data_type(TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(values.size()));
    for (auto v : values) t->add_int64_data(v);
}

NodeProto* onnx_fixture_node(GraphProto* graph, const std::string& op, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const std::string& domain = "") {
    NodeProto* node = graph->add_node();
    node->set_op_type(op);
    // Named after the first output, so nodes with the same operator stay distinct: a Conv
    // producing "output" is called "Conv_output".
    node->set_name(outputs.empty() ? op : op + "_" + outputs[0]);
    if (!domain.empty()) node->set_domain(domain);
    for (const auto& i : inputs) node->add_input(i);
    for (const auto& o : outputs) node->add_output(o);
    return node;
}

// The type is set along with the values because readers use it to decide which field of the
// attribute to look at.
void onnx_fixture_ints(NodeProto* node, const std::string& name, const std::vector<std::int64_t>& values) {
    AttributeProto* a = node->add_attribute();
    a->set_name(name);
    a->set_type(AttributeProto::INTS);
    for (auto v : values) a->add_ints(v);
}

void onnx_fixture_int(NodeProto* node, const std::string& name, std::int64_t value) {
    AttributeProto* a = node->add_attribute();
    a->set_name(name);
    a->set_type(AttributeProto::INT);
    a->set_i(value);
}

// Failure is thrown, so a builder never hands back a partly written model as if it were complete.
std::string onnx_fixture_bytes(const ModelProto& model) {
    std::string bytes;
    if (!model.SerializeToString(&bytes)) throw std::runtime_error("onnx fixture: cannot write the model");
    return bytes;
}

// A Conv k x k with weights 1/(k x k x in) and bias 0.1 x (o + 1), or seeded small values when `seed` is set.
void onnx_fixture_conv(GraphProto* graph, const std::string& in, const std::string& out, const std::string& prefix,
                       std::int64_t in_ch, std::int64_t out_ch, std::int64_t k, std::int64_t stride,
                       std::uint32_t seed = 0) {
    // The weights average the window. With k = 3 and 3 input channels each is 1/27, so away from
    // the borders an all-ones picture gives 1 plus the bias: 1.1 in channel 0, 1.2 in channel 1.
    std::vector<float> w(static_cast<std::size_t>(out_ch * in_ch * k * k), 1.0f / static_cast<float>(k * k * in_ch));
    std::vector<float> b(static_cast<std::size_t>(out_ch));
    for (std::int64_t o = 0; o < out_ch; ++o) b[static_cast<std::size_t>(o)] = 0.1f * static_cast<float>(o + 1);
    // A seed replaces the weights alone; the biases keep their formula, which
    // onnx_detector_stack_model relies on to cancel them.
    if (seed) {
        std::uint32_t s = seed;
        const float spread = 2.0f / static_cast<float>(k * k * in_ch);
        for (float& v : w) {
            // A linear congruential step that wraps modulo 2^32, so the same seed gives the same
            // weights on every platform.
            s = s * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^24 lie in [0, 1) and fit a float exactly; the rest maps
            // them to [-spread, spread). For k = 3 and 3 input channels, spread is 2/27, about
            // 0.074.
            v = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 2.0f * spread;
        }
    }
    // The weights are added before the biases. In a model with one convolution they are therefore
    // initializer 0, which the builders that damage or move the weights depend on.
    onnx_fixture_floats(graph, prefix + "_w", {out_ch, in_ch, k, k}, w);
    onnx_fixture_floats(graph, prefix + "_b", {out_ch}, b);
    NodeProto* conv = onnx_fixture_node(graph, "Conv", {in, prefix + "_w", prefix + "_b"}, {out});
    onnx_fixture_ints(conv, "kernel_shape", {k, k});
    // For an odd k this keeps the picture's size at stride 1: k = 3 pads by 1 and k = 1 by 0. With
    // k = 3 and stride 2, a side of 64 becomes 32.
    const std::int64_t pad = k / 2;
    onnx_fixture_ints(conv, "pads", {pad, pad, pad, pad});
    onnx_fixture_ints(conv, "strides", {stride, stride});
}

}  // namespace

std::vector<OnnxDim> onnx_dims(const std::vector<std::int64_t>& values) {
    std::vector<OnnxDim> dims;
    for (auto v : values) dims.push_back({v, ""});
    return dims;
}

// Only the channel count is fixed; batch, height and width are symbols, so the model accepts
// pictures of varying size.
std::vector<OnnxDim> onnx_symbolic_nchw(std::int64_t channels) {
    return {{0, "N"}, {channels, ""}, {0, "H"}, {0, "W"}};
}

// Produces one 3 x 3 convolution, varied by the spec. The kernel's channel count comes from
// `weight_in` and not from the declared input, so the two can be made to disagree.
std::string onnx_conv_model(const OnnxConvSpec& spec) {
    ModelProto model = onnx_fixture_model(spec.ir_version);
    GraphProto* g = model.mutable_graph();
    // Three degrees of declaration: a bare name, a full type with shape, or an element type with
    // no shape.
    if (!spec.input_has_type) g->add_input()->set_name("images");
    else if (spec.input_has_shape) onnx_fixture_input(g, "images", spec.input, spec.element_type);
    else onnx_fixture_value(g->add_input(), "images", spec.element_type, nullptr);
    // The result is called "output" when the convolution is the last node; with a second input it
    // becomes "conv" and the Add below produces "output".
    onnx_fixture_conv(g, "images", spec.second_input ? "conv" : "output", "conv", spec.weight_in, spec.out, 3, 1);
    if (spec.second_input) {
        onnx_fixture_input(g, "extra", spec.input, spec.element_type);
        onnx_fixture_node(g, "Add", {"conv", "extra"}, {"output"});
    }
    onnx_fixture_output(g, "output");
    // IR versions before 4 required constants to appear among the graph inputs as well. Adding
    // inputs here doesn't disturb the loop, which walks the separate list of initializers.
    if (spec.weights_listed_as_inputs) {
        for (const TensorProto& t : g->initializer()) {
            std::vector<OnnxDim> dims;
            for (auto d : t.dims()) dims.push_back({d, ""});
            onnx_fixture_input(g, t.name(), dims);
        }
    }
    // Moves the weights out of the model: their bytes are cleared and replaced by a location
    // entry, while name, type and dimensions stay. No file is written here, so a test that wants
    // the weights found must supply it.
    if (!spec.external_location.empty()) {
        TensorProto* w = g->mutable_initializer(0);
        w->clear_raw_data();
        w->set_data_location(TensorProto::EXTERNAL);
        auto* where = w->add_external_data();
        where->set_key("location");
        where->set_value(spec.external_location);
    }
    return onnx_fixture_bytes(model);
}

// Builds x times sigmoid(x) after a convolution, in variants that matter to code recognising this
// pattern. For x = 1 the product is about 0.73, whereas the negated form gives 1 x sigmoid(-1),
// about 0.27, and so must not be treated as the same function.
std::string onnx_sigmoid_product_model(OnnxSigmoidProduct form) {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    onnx_fixture_conv(g, "images", "conv", "conv", 3, 2, 3, 1);
    std::string x = "conv";
    if (form == OnnxSigmoidProduct::of_negated) {
        onnx_fixture_node(g, "Neg", {"conv"}, {"negated"});
        x = "negated";
    }
    onnx_fixture_node(g, "Sigmoid", {x}, {"squashed"});
    // Swaps the operands of the product; the result is equal, but a matcher has to accept both
    // orders.
    if (form == OnnxSigmoidProduct::sigmoid_first) onnx_fixture_node(g, "Mul", {"squashed", "conv"}, {"output"});
    else onnx_fixture_node(g, "Mul", {"conv", "squashed"}, {"output"});
    onnx_fixture_output(g, "output");
    // The sigmoid is also a graph output here, so its value has to survive even if the product is
    // merged into one step.
    if (form == OnnxSigmoidProduct::sigmoid_answered) onnx_fixture_output(g, "squashed");
    return onnx_fixture_bytes(model);
}

// Returns its input unchanged, with every dimension fixed to the given number.
std::string onnx_identity_model(const std::vector<std::int64_t>& shape) {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_dims(shape));
    onnx_fixture_node(g, "Identity", {"images"}, {"output"});
    onnx_fixture_output(g, "output");
    return onnx_fixture_bytes(model);
}

std::string onnx_argmax_model() {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    NodeProto* arg = onnx_fixture_node(g, "ArgMax", {"images"}, {"classes"});
    // Axis 1 is the channel axis, and dropping it turns N x 3 x H x W into an N x H x W map of
    // INT64 class numbers.
    onnx_fixture_int(arg, "axis", 1);
    onnx_fixture_int(arg, "keepdims", 0);
    onnx_fixture_output(g, "classes", TensorProto::INT64);
    return onnx_fixture_bytes(model);
}

std::string onnx_vector_model() {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    onnx_fixture_node(g, "GlobalAveragePool", {"images"}, {"pooled"});
    // Pooling leaves N x 3 x 1 x 1, and the target shape {3} drops the batch axis too. The element
    // counts agree only for a batch of one.
    onnx_fixture_int64s(g, "flat", {3});
    onnx_fixture_node(g, "Reshape", {"pooled", "flat"}, {"means"});
    onnx_fixture_output(g, "means");
    return onnx_fixture_bytes(model);
}

// Mixes element types and ranks of meaning in one answer: "boxes" has 4 float channels from a 1 x
// 1 convolution, while "labels" is INT64. Tests of output order depend on the sequence of the
// output declarations below.
std::string onnx_three_outputs_model() {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    onnx_fixture_conv(g, "images", "boxes", "head", 3, 4, 1, 1);
    onnx_fixture_node(g, "Sigmoid", {"boxes"}, {""});
    NodeProto* arg = onnx_fixture_node(g, "ArgMax", {"images"}, {"labels"});
    onnx_fixture_int(arg, "axis", 1);
    // Keeping the axis gives labels of N x 1 x H x W, the same rank as the boxes, unlike
    // onnx_argmax_model.
    onnx_fixture_int(arg, "keepdims", 1);
    onnx_fixture_output(g, "boxes");
    onnx_fixture_output(g, "");
    onnx_fixture_output(g, "labels", TensorProto::INT64);
    return onnx_fixture_bytes(model);
}

std::string onnx_custom_op_model() {
    ModelProto model = onnx_fixture_model();
    // A node from another domain needs that domain imported; with the import in place, what a
    // runtime lacks is the operator itself and not the declaration.
    auto* custom = model.add_opset_import();
    custom->set_domain("com.example");
    custom->set_version(1);
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    onnx_fixture_node(g, "Frobnicate", {"images"}, {"output"}, "com.example");
    onnx_fixture_output(g, "output");
    return onnx_fixture_bytes(model);
}

// The graph is well formed, but its answer holds strings, so a caller expecting numbers has to
// look at the element type first.
std::string onnx_text_output_model() {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    NodeProto* cast = onnx_fixture_node(g, "Cast", {"images"}, {"words"});
    onnx_fixture_int(cast, "to", TensorProto::STRING);
    onnx_fixture_output(g, "words", TensorProto::STRING);
    return onnx_fixture_bytes(model);
}

// A tiny file with an enormous answer: 1 x 64 x 4096 x 4096 is 2^30 floats, or 4 GiB. The size
// sits in a constant, so it shows up when the Expand is inferred or run and not in the model's
// length.
std::string onnx_huge_expand_model() {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    onnx_fixture_conv(g, "images", "squeezed", "squeeze", 3, 1, 1, 1);
    // Reduces each picture to a single value, whose dimensions of 1 can be broadcast to the big
    // shape.
    onnx_fixture_node(g, "GlobalAveragePool", {"squeezed"}, {"one"});
    onnx_fixture_int64s(g, "big", {1, 64, 4096, 4096});
    onnx_fixture_node(g, "Expand", {"one", "big"}, {"output"});
    onnx_fixture_output(g, "output");
    return onnx_fixture_bytes(model);
}

// Every class scores the mean of all channels plus its own index, so the last class wins whatever
// the picture. With 3 classes and a mean of 0.4 the scores are 0.4, 1.4 and 2.4.
std::string onnx_classifier_model(std::int64_t channels, std::int64_t classes) {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(channels));
    onnx_fixture_node(g, "GlobalAveragePool", {"images"}, {"pooled"});
    std::vector<float> w(static_cast<std::size_t>(classes * channels), 1.0f / static_cast<float>(channels));
    std::vector<float> b;
    for (std::int64_t c = 0; c < classes; ++c) b.push_back(static_cast<float>(c));
    onnx_fixture_floats(g, "head_w", {classes, channels, 1, 1}, w);
    onnx_fixture_floats(g, "head_b", {classes}, b);
    NodeProto* conv = onnx_fixture_node(g, "Conv", {"pooled", "head_w", "head_b"}, {"scores4"});
    onnx_fixture_ints(conv, "kernel_shape", {1, 1});
    // The batch is fixed at 1 here, so although the input's batch is symbolic, the reshape works
    // for one picture at a time.
    onnx_fixture_int64s(g, "flat", {1, classes});
    onnx_fixture_node(g, "Reshape", {"scores4", "flat"}, {"scores"});
    onnx_fixture_output(g, "scores");
    return onnx_fixture_bytes(model);
}

std::string onnx_band_segmenter_model(float floor) {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    // Stored as output channel by input channel: the first three zeros belong to class 0, and 1,
    // 0, 0 to class 1.
    onnx_fixture_floats(g, "pick_w", {2, 3, 1, 1}, {0, 0, 0, 1, 0, 0});
    onnx_fixture_floats(g, "pick_b", {2}, {floor, 0});
    NodeProto* conv = onnx_fixture_node(g, "Conv", {"images", "pick_w", "pick_b"}, {"classes"});
    onnx_fixture_ints(conv, "kernel_shape", {1, 1});
    onnx_fixture_output(g, "classes");
    return onnx_fixture_bytes(model);
}

// The picture is pooled and multiplied by 0 so the answer depends on the input only in form.
std::string onnx_constant_answer_model(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    onnx_fixture_node(g, "GlobalAveragePool", {"images"}, {"pooled"});
    // Each value becomes the bias of its own output channel, and with zero weights the bias is all
    // that remains. The product of `shape` must equal the number of values, for a batch of one.
    const auto rows = static_cast<std::int64_t>(values.size());
    onnx_fixture_floats(g, "zero_w", {rows, 3, 1, 1}, std::vector<float>(values.size() * 3, 0.0f));
    onnx_fixture_floats(g, "answer_b", {rows}, values);
    NodeProto* conv = onnx_fixture_node(g, "Conv", {"pooled", "zero_w", "answer_b"}, {"answer4"});
    onnx_fixture_ints(conv, "kernel_shape", {1, 1});
    onnx_fixture_int64s(g, "answer_shape", shape);
    onnx_fixture_node(g, "Reshape", {"answer4", "answer_shape"}, {"output0"});
    onnx_fixture_output(g, "output0");
    return onnx_fixture_bytes(model);
}

// Lays out one candidate as box, objectness 0.9, then class scores. With 2 classes and best = 1
// that is x, y, w, h, 0.9, 0.1, 0.8 in the shape {1, 7, 1}. A `best` outside the range leaves
// every class at 0.1.
std::string onnx_constant_box_model(float x, float y, float w, float h, std::int64_t classes, std::int64_t best) {
    std::vector<float> box = {x, y, w, h, 0.9f};
    for (std::int64_t c = 0; c < classes; ++c) box.push_back(c == best ? 0.8f : 0.1f);
    return onnx_constant_answer_model(box, {1, 5 + classes, 1});
}

std::string onnx_huge_weight_dims_model() {
    ModelProto model;
    if (!model.ParseFromString(onnx_conv_model())) throw std::runtime_error("onnx fixture: cannot read the model");
    // Only the declared dimension changes; the stored bytes stay as they were. 2^62 fits in an
    // int64, but multiplying it by the 3 x 3 kernel doesn't, so code that computes the element
    // count must check for overflow.
    model.mutable_graph()->mutable_initializer(0)->set_dims(0, std::int64_t{1} << 62);
    return onnx_fixture_bytes(model);
}

std::string onnx_short_weights_model() {
    ModelProto model;
    if (!model.ParseFromString(onnx_conv_model())) throw std::runtime_error("onnx fixture: cannot read the model");
    TensorProto* w = model.mutable_graph()->mutable_initializer(0);
    // Keeps 8 bytes, which is two floats, while the dimensions still promise at least a full 3 x 3
    // kernel.
    w->set_raw_data(w->raw_data().substr(0, 8));
    return onnx_fixture_bytes(model);
}

// Each pass wraps the graph so far in another If, so `depth` is the number of nested levels. A
// depth of 0 leaves the leaf as the whole model. The leaf reads "images" from the outermost graph,
// since ONNX subgraphs can see names of the graphs around them.
std::string onnx_nested_graphs_model(int depth) {
    // Built inside out: each level is an If whose two branches are the level below.
    GraphProto inner;
    inner.set_name("leaf");
    onnx_fixture_node(&inner, "Identity", {"images"}, {"leaf_out"});
    onnx_fixture_output(&inner, "leaf_out");
    for (int level = 0; level < depth; ++level) {
        GraphProto outer;
        outer.set_name("level" + std::to_string(level));
        // The helper creates a tensor of the right shape, {1}, which is then retyped: ONNX keeps
        // BOOL values in the int32 field, so the int64 entry is removed and a 1 for true is put
        // there.
        onnx_fixture_int64s(&outer, "cond", {1});
        outer.mutable_initializer(0)->set_data_type(TensorProto::BOOL);
        outer.mutable_initializer(0)->clear_int64_data();
        outer.mutable_initializer(0)->add_int32_data(1);
        NodeProto* branch = onnx_fixture_node(&outer, "If", {"cond"}, {"level_out"});
        // The order matters, because attribute 0, the then branch, receives the level below. The
        // else branch gets just a name, so the model grows linearly with depth instead of doubling
        // at each level.
        for (const char* name : {"then_branch", "else_branch"}) {
            AttributeProto* a = branch->add_attribute();
            a->set_name(name);
            a->set_type(AttributeProto::GRAPH);
            a->mutable_g()->set_name(name);
        }
        *branch->mutable_attribute(0)->mutable_g() = std::move(inner);
        onnx_fixture_output(&outer, "level_out");
        inner = std::move(outer);
    }
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    *g = inner;
    // The input is declared once, on the outermost graph, after the finished nest has replaced the
    // model's empty graph.
    g->clear_input();
    onnx_fixture_input(g, "images", onnx_symbolic_nchw(3));
    return onnx_fixture_bytes(model);
}

// Runs the picture through eight convolutions, four of which halve it, then a head with 84 values
// per cell: 4 for the box and 80 class scores. A size of 640 ends at a side of 40, so 1600 cells
// with a stride of 16. The size should be a multiple of 16, or the stride computed below is
// rounded down.
std::string onnx_detector_stack_model(std::int64_t size, bool nhwc) {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    std::string in = "images";
    if (nhwc) {
        onnx_fixture_input(g, "images", onnx_dims({1, size, size, 3}));
        NodeProto* t = onnx_fixture_node(g, "Transpose", {"images"}, {"planes"});
        // Brings the channels-last input into the N, C, H, W order that Conv works on.
        onnx_fixture_ints(t, "perm", {0, 3, 1, 2});
        in = "planes";
    } else {
        onnx_fixture_input(g, "images", onnx_dims({1, 3, size, size}));
    }
    const std::int64_t widths[8] = {16, 16, 32, 32, 64, 64, 128, 128};
    std::int64_t channels = 3, side = size;
    for (int layer = 0; layer < 8; ++layer) {
        const std::string name = "l" + std::to_string(layer);
        const std::int64_t stride = layer % 2 == 0 ? 2 : 1;
        onnx_fixture_conv(g, in, name + "_c", name, channels, widths[layer], 3, stride,
                          static_cast<std::uint32_t>(layer + 1));
        onnx_fixture_node(g, "Sigmoid", {name + "_c"}, {name + "_s"});
        onnx_fixture_node(g, "Mul", {name + "_c", name + "_s"}, {name + "_y"});
        in = name + "_y";
        channels = widths[layer];
        // Rounds up just as the padded 3 x 3 convolution does, so `side` follows the real tensor:
        // 5 becomes 3. If the two drifted apart, the Reshape below would have the wrong number of
        // cells.
        if (stride == 2) side = (side + 1) / 2;
    }
    onnx_fixture_conv(g, in, "head", "head", channels, 84, 1, 1, 99);
    const std::int64_t cells = side * side, stride = size / side;
    // Flattens the grid row by row, so cell i sits at column i % side and row i / side; the
    // offsets below use the same rule.
    onnx_fixture_int64s(g, "head_shape", {1, 84, cells});
    onnx_fixture_node(g, "Reshape", {"head", "head_shape"}, {"cells"});
    // The answer is decoded as a trained detector's export decodes it: sigmoid(head + shift) x scale + offset
    // gives each cell's box centre near the cell, a positive size of about three cells, and class scores that
    // are near 0 except at a few cells (one in fifty, and its right neighbour a little lower, so suppression
    // has a twin to remove) where an object is.
    const std::size_t n = static_cast<std::size_t>(cells);
    // All three tables are indexed as o * n + i, value row first and cell second, matching the {1,
    // 84, cells} shape they are stored with.
    std::vector<float> shift(84 * n), scale(84 * n), offset(84 * n, 0.0f);
    for (std::size_t o = 0; o < 84; ++o) {
        // Must follow the bias formula in onnx_fixture_conv; if that changes, the scores here
        // shift with it.
        const float bias = 0.1f * static_cast<float>(o + 1);  // the head's own, taken back out
        for (std::size_t i = 0; i < n; ++i) {
            // The extra -9 pushes class scores to sigmoid(-9), about 0.0001, when the head
            // contributes nothing.
            shift[o * n + i] = -bias - (o >= 4 ? 9.0f : 0.0f);
            // A head contribution of 0 squashes to 0.5. At stride 16 and column 3 the centre is
            // then 0.5 x 32 + 2.5 x 16 = 56, the middle of the cell, and the size is 0.5 x 96 + 16
            // = 64.
            scale[o * n + i] = o < 2 ? 2.0f * float(stride) : o < 4 ? 6.0f * float(stride) : 1.0f;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t gx = static_cast<std::int64_t>(i) % side, gy = static_cast<std::int64_t>(i) / side;
        offset[i] = (static_cast<float>(gx) - 0.5f) * float(stride);
        offset[n + i] = (static_cast<float>(gy) - 0.5f) * float(stride);
        offset[2 * n + i] = offset[3 * n + i] = float(stride);
        // Multiplication modulo 2^32 scatters the cell numbers, so the objects look irregular yet
        // are the same on each run.
        const std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
        // Cells in the last column are passed over because i + 1 would be the first cell of the
        // next row, not a neighbour.
        if ((h >> 16) % 50 != 0 || gx + 1 >= side) continue;
        // Picks one of the class rows, 4 to 83, from other bits of the hash than the test above
        // starts from.
        const std::size_t c = 4 + (h >> 8) % 80;
        const float bias = 0.1f * static_cast<float>(c + 1);
        // With no head contribution the object scores sigmoid(0.5), about 0.62, and its neighbour
        // sigmoid(0) = 0.5 for the same class.
        shift[c * n + i] = 0.5f - bias;
        shift[c * n + i + 1] = std::max(shift[c * n + i + 1], -bias);
    }
    onnx_fixture_floats(g, "logit_shift", {1, 84, cells}, shift);
    onnx_fixture_floats(g, "answer_scale", {1, 84, cells}, scale);
    onnx_fixture_floats(g, "answer_offset", {1, 84, cells}, offset);
    onnx_fixture_node(g, "Add", {"cells", "logit_shift"}, {"logits"});
    onnx_fixture_node(g, "Sigmoid", {"logits"}, {"squashed"});
    onnx_fixture_node(g, "Mul", {"squashed", "answer_scale"}, {"scaled"});
    onnx_fixture_node(g, "Add", {"scaled", "answer_offset"}, {"output0"});
    onnx_fixture_shaped_output(g, "output0", {1, 84, cells});
    return onnx_fixture_bytes(model);
}

// Four 3 x 3 convolutions at stride 1 keep the full resolution throughout, so the cost grows with
// the picture's area. The answer has two class channels at the input's size, and each layer gets
// its own seed so that no two share weights.
std::string onnx_segmenter_stack_model(std::int64_t size) {
    ModelProto model = onnx_fixture_model();
    GraphProto* g = model.mutable_graph();
    onnx_fixture_input(g, "images", onnx_dims({1, 3, size, size}));
    onnx_fixture_conv(g, "images", "s1", "s1", 3, 32, 3, 1, 11);
    onnx_fixture_node(g, "Relu", {"s1"}, {"r1"});
    onnx_fixture_conv(g, "r1", "s2", "s2", 32, 32, 3, 1, 12);
    onnx_fixture_node(g, "Relu", {"s2"}, {"r2"});
    onnx_fixture_conv(g, "r2", "s3", "s3", 32, 32, 3, 1, 13);
    onnx_fixture_node(g, "Relu", {"s3"}, {"r3"});
    onnx_fixture_conv(g, "r3", "output", "s4", 32, 2, 3, 1, 14);
    onnx_fixture_shaped_output(g, "output", {1, 2, size, size});
    return onnx_fixture_bytes(model);
}

}  // namespace vuo::testing
