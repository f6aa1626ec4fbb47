// The checks of an ONNX picture model, on the ONNX format's own classes, so that the messages never depend
// on the executor behind onnx_engine.h.
#include "modules/models/image_onnx.h"

#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <new>
#include <set>

#include "kernel/text.h"
#include "modules/models/onnx_runtime.h"

namespace vuo {

namespace {

const char* const kNotOnnx =
    "This file is not an ONNX model. Export your model to ONNX (a .onnx file) and upload that.";

// Gives a fault found by the checks here the same form as a failure of the executor, so both are
// worded by cannot_run_error.
Error cannot_run(std::string cause) { return cannot_run_error(EngineError{{std::move(cause)}}); }

// Multiplies dimensions without wrapping around: the division tests each step before it is taken,
// and an overflow gives UINT64_MAX, which exceeds any smaller limit. No dimensions give 1, as for
// a single number; a zero or negative one gives 0 when it is reached. {1, 3, 640, 640} gives
// 1228800.
std::uint64_t saturating_product(const std::vector<std::int64_t>& dims) {
    std::uint64_t n = 1;
    for (auto d : dims) {
        if (d <= 0) return 0;
        const auto u = static_cast<std::uint64_t>(d);
        if (n > UINT64_MAX / u) return UINT64_MAX;
        n *= u;
    }
    return n;
}

std::string joined_dims(const std::vector<std::int64_t>& dims) {
    std::string text;
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? " x " : "") + std::to_string(dims[i]);
    return text;
}

// A tensor of exactly the limit still passes. Negative dimensions count as 0 values here and pass
// too, so a caller that must refuse them has to look for them first.
std::optional<Error> too_large(const std::vector<std::int64_t>& dims) {
    if (saturating_product(dims) <= kMaxOnnxTensorValues) return std::nullopt;
    return cannot_run("a tensor of " + joined_dims(dims) + " values is too large");
}

// Bytes per value in raw_data, and how many typed entries hold one value; 0 where the type has no fixed size.
struct OnnxTypeSize {
    std::size_t raw_bytes;
    std::size_t typed_per_value;
};
// The raw size and the typed entries differ for small types: a FLOAT16 takes 2 bytes in raw_data
// but a whole int32 entry in the typed list. Complex numbers take two entries, real and imaginary.
// Strings and unknown types fall to the default.
OnnxTypeSize onnx_type_size(int type) {
    using T = onnx::TensorProto;
    switch (type) {
        case T::FLOAT: case T::INT32: case T::UINT32: return {4, 1};
        case T::UINT8: case T::INT8: case T::BOOL: return {1, 1};
        case T::UINT16: case T::INT16: case T::FLOAT16: case T::BFLOAT16: return {2, 1};
        case T::INT64: case T::UINT64: case T::DOUBLE: return {8, 1};
        case T::COMPLEX64: return {8, 2};
        case T::COMPLEX128: return {16, 2};
        default: return {0, 0};
    }
}

// Adds up all typed lists, so that check_weight can compare one number without a case for each
// type.
std::size_t typed_entries(const onnx::TensorProto& t) {
    return static_cast<std::size_t>(t.float_data_size() + t.int32_data_size() + t.string_data_size() +
                                    t.int64_data_size() + t.double_data_size() + t.uint64_data_size());
}

// A weight must hold exactly the values its shape names: the executor reads that many from its buffer.
std::optional<Error> check_weight(const onnx::TensorProto& t) {
    if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0)
        return cannot_run("its weights are kept in a separate file, which a stored model cannot carry");
    std::vector<std::int64_t> dims(t.dims().begin(), t.dims().end());
    // Must come before too_large, which would take a negative size for an empty tensor and let it
    // through.
    for (auto d : dims)
        if (d < 0) return cannot_run("the weights `" + first_code_points(t.name(), 60) + "` have a negative size");
    if (auto fault = too_large(dims)) return fault;
    // A weight without dimensions is a single number and must hold one value; a weight with a
    // dimension of 0 must hold none.
    const std::uint64_t count = dims.empty() ? 1 : saturating_product(dims);
    // Strings are compared by count alone and leave early, because onnx_type_size has no byte size
    // for them and would have them refused as an unknown type.
    if (t.data_type() == onnx::TensorProto::STRING) {
        if (static_cast<std::uint64_t>(t.string_data_size()) != count)
            return cannot_run("the weights `" + first_code_points(t.name(), 60) + "` do not fill their shape");
        return std::nullopt;
    }
    const OnnxTypeSize size = onnx_type_size(t.data_type());
    if (size.raw_bytes == 0)
        return cannot_run("the weights `" + first_code_points(t.name(), 60) + "` have an unknown type");
    // Floats of shape 64 x 3 x 7 x 7 are 9408 values, so they need exactly 37632 raw bytes or 9408
    // typed entries. Too many is refused as well as too few.
    const bool fits = t.has_raw_data() ? t.raw_data().size() == count * size.raw_bytes
                                       : typed_entries(t) == count * size.typed_per_value;
    if (!fits) return cannot_run("the weights `" + first_code_points(t.name(), 60) + "` do not fill their shape");
    return std::nullopt;
}

// Declared ahead because check_attribute and check_weights call each other: an attribute can hold
// a graph, as the branches of an If node do, and that graph holds weights and nodes again.
std::optional<Error> check_weights(const onnx::GraphProto& graph);

std::optional<Error> check_attribute(const onnx::AttributeProto& a) {
    if (a.has_t())
        if (auto fault = check_weight(a.t())) return fault;
    for (const auto& t : a.tensors())
        if (auto fault = check_weight(t)) return fault;
    // A sparse tensor is stored as two dense ones, its values and their positions, and each must
    // fill its own shape.
    if (a.has_sparse_tensor()) {
        if (auto fault = check_weight(a.sparse_tensor().values())) return fault;
        if (auto fault = check_weight(a.sparse_tensor().indices())) return fault;
    }
    if (a.has_g())
        if (auto fault = check_weights(a.g())) return fault;
    for (const auto& g : a.graphs())
        if (auto fault = check_weights(g)) return fault;
    return std::nullopt;
}

// Every stored tensor of the graph and of the graphs inside its nodes; protobuf's own nesting limit bounds the walk.
std::optional<Error> check_weights(const onnx::GraphProto& graph) {
    for (const auto& t : graph.initializer())
        if (auto fault = check_weight(t)) return fault;
    for (const auto& s : graph.sparse_initializer()) {
        if (auto fault = check_weight(s.values())) return fault;
        if (auto fault = check_weight(s.indices())) return fault;
    }
    for (const auto& node : graph.node())
        for (const auto& a : node.attribute())
            if (auto fault = check_attribute(a)) return fault;
    return std::nullopt;
}

// Reads the shape as far as it is declared. `complete` turns false when the shape or any dimension
// has no number; such a dimension is kept as 0 so the others stay in place: {N, 3, 640} gives {0,
// 3, 640} and false. A shape with no dimensions is complete and means a single number.
std::vector<std::int64_t> known_dims(const onnx::ValueInfoProto& value, bool& complete) {
    std::vector<std::int64_t> dims;
    complete = value.has_type() && value.type().has_tensor_type() && value.type().tensor_type().has_shape();
    if (!complete) return dims;
    for (const auto& d : value.type().tensor_type().shape().dim()) {
        if (!d.has_dim_value()) complete = false;
        dims.push_back(d.has_dim_value() ? d.dim_value() : 0);
    }
    return dims;
}

// Tests the inputs, outputs and values in between whose shape is fully known; the others are
// passed over. It is called after shape inference, when many more shapes have numbers than the
// file itself declared.
std::optional<Error> check_value_sizes(const onnx::GraphProto& graph) {
    auto check = [](const onnx::ValueInfoProto& value) -> std::optional<Error> {
        bool complete = false;
        auto dims = known_dims(value, complete);
        if (!complete) return std::nullopt;
        return too_large(dims);
    };
    for (const auto& v : graph.input())
        if (auto fault = check(v)) return fault;
    for (const auto& v : graph.output())
        if (auto fault = check(v)) return fault;
    for (const auto& v : graph.value_info())
        if (auto fault = check(v)) return fault;
    return std::nullopt;
}

// Every value a node reads must exist before it: a graph input, a weight or an earlier node's output. The
// executor follows these names without looking.
std::optional<Error> check_wiring(const onnx::GraphProto& graph) {
    if (graph.output_size() == 0) return cannot_run("the model gives no answer");
    std::set<std::string> known;
    for (const auto& v : graph.input()) known.insert(v.name());
    for (const auto& t : graph.initializer()) known.insert(t.name());
    // A sparse weight carries its name on its values tensor.
    for (const auto& s : graph.sparse_initializer()) known.insert(s.values().name());
    for (const auto& node : graph.node()) {
        // An empty input name is ONNX's way of leaving out an optional input, so it needs no
        // maker.
        for (const auto& in : node.input())
            if (!in.empty() && !known.count(in))
                return cannot_run("the value `" + first_code_points(in, 60) + "` is read before anything makes it");
        // Added only after the node's inputs were looked up, so a node cannot read its own output,
        // and nodes listed in the wrong order are refused.
        for (const auto& out : node.output())
            if (!out.empty()) known.insert(out);
    }
    // An output may also name a graph input or a weight directly, since those are in `known` from
    // the start.
    for (const auto& o : graph.output())
        if (!o.name().empty() && !known.count(o.name()))
            return cannot_run("the output `" + first_code_points(o.name(), 60) + "` is made by nothing");
    return std::nullopt;
}

// Each node of a known operation must have the inputs, outputs and attribute types its definition names: the
// executor indexes them without counting.
std::optional<Error> check_node_forms(const onnx::ModelProto& model) {
    // The newest operation set the model asks for in each domain. "ai.onnx" and the empty domain
    // are the same one in ONNX and share a key, here and in the lookup below.
    std::map<std::string, std::int64_t> versions;
    for (const auto& o : model.opset_import())
        versions[o.domain() == "ai.onnx" ? "" : o.domain()] = o.version();
    for (const auto& node : model.graph().node()) {
        const std::string domain = node.domain() == "ai.onnx" ? "" : node.domain();
        auto version = versions.find(domain);
        // A node whose domain the model does not import, or whose operation has no definition in
        // the registry, is passed over here and not refused.
        if (version == versions.end()) continue;
        // Brings the 64-bit version from the file into a range that fits an int. Schema then
        // returns the latest definition that is not newer than this.
        const int at_most = static_cast<int>(std::clamp<std::int64_t>(version->second, 1, 100000));
        const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(node.op_type(), at_most, domain);
        if (!schema) continue;
        try {
            // Verify reports a misfit by throwing; its text becomes the cause shown to the user.
            schema->Verify(node);
        } catch (const std::exception& e) {
            return cannot_run(e.what());
        }
    }
    return std::nullopt;
}

// Window attributes are divided by and looped over by libonnx's shape inference and by the executor, which
// check them no better than the file does.
std::optional<Error> check_window_attributes(const onnx::GraphProto& graph) {
    struct Bound {
        const char* name;
        std::int64_t least;
    };
    // The least value allowed for each attribute: padding may be 0, but a stride of 0 would be a
    // division by zero and a kernel of 0 an empty window. Negative padding is refused too.
    static const Bound bounds[] = {{"strides", 1}, {"dilations", 1}, {"kernel_shape", 1}, {"group", 1},
                                   {"pads", 0},    {"output_padding", 0}, {"output_shape", 1}};
    // The upper limit, 1048576, keeps sums and loops over these values within bounds.
    constexpr std::int64_t most = 1 << 20;
    for (const auto& node : graph.node()) {
        for (const auto& a : node.attribute()) {
            for (const Bound& b : bounds) {
                if (a.name() != b.name) continue;
                // `group` is a single integer and the others are lists, so both forms are gathered
                // into one list and tested alike.
                std::vector<std::int64_t> values(a.ints().begin(), a.ints().end());
                if (a.has_i()) values.push_back(a.i());
                for (auto v : values)
                    if (v < b.least || v > most)
                        return cannot_run("the node `" + first_code_points(node.name(), 60) + "` has `" + b.name +
                                          "` " + std::to_string(v));
            }
        }
    }
    return std::nullopt;
}

// An output the model leaves unnamed cannot be asked for by name: it gets one of its own, and so does the
// last node slot that writes it.
void name_unnamed_outputs(onnx::GraphProto& graph) {
    // Names already written by nodes, which a made-up name must not repeat.
    std::set<std::string> taken;
    for (const auto& node : graph.node())
        for (const auto& o : node.output()) taken.insert(o);
    for (int i = 0; i < graph.output_size(); ++i) {
        if (!graph.output(i).name().empty()) continue;
        // The output's position keeps made-up names apart from each other, and underscores are
        // added while a node already uses the name.
        std::string fresh = "vuo_unnamed_output_" + std::to_string(i);
        while (taken.count(fresh)) fresh += "_";
        taken.insert(fresh);
        graph.mutable_output(i)->set_name(fresh);
        // Searches the nodes from the last one back and fills one empty output slot. Slots filled
        // for an earlier output are no longer empty, so each unnamed output takes a slot of its
        // own. When no empty slot is left, the new name has no maker and check_wiring refuses the
        // model.
        for (int n = graph.node_size() - 1; n >= 0; --n) {
            auto* node = graph.mutable_node(n);
            bool renamed = false;
            for (int k = 0; k < node->output_size() && !renamed; ++k) {
                if (node->output(k).empty()) {
                    node->set_output(k, fresh);
                    renamed = true;
                }
            }
            if (renamed) break;
        }
    }
}

// Counts the reads of each name, including those from graphs inside nodes, which may use values of
// the graph around them. A graph output counts as one read, so a sigmoid that is both multiplied
// and given as an answer has 2 and is kept. The same name inside an inner graph can only raise the
// count, which prevents a fold but never causes a wrong one.
void count_uses(const onnx::GraphProto& graph, std::map<std::string, int>& uses) {
    for (const auto& node : graph.node()) {
        for (const auto& i : node.input()) ++uses[i];
        for (const auto& a : node.attribute()) {
            if (a.has_g()) count_uses(a.g(), uses);
            for (const auto& g : a.graphs()) count_uses(g, uses);
        }
    }
    for (const auto& o : graph.output()) ++uses[o.name()];
}

// x × sigmoid(x), written as a Sigmoid and a Mul (SiLU, after most convolutions of today's detectors), becomes
// one Swish node: the executor folds that into the convolution before it instead of making two more passes
// over the tensor. Only a sigmoid that nothing else reads is folded.
void fold_sigmoid_products(onnx::GraphProto& graph) {
    std::map<std::string, int> uses;
    count_uses(graph, uses);
    // Only a plain one-input, one-output Sigmoid of the standard domain is noted. The node numbers
    // stay valid because nothing is removed from the graph until all products have been looked at.
    std::map<std::string, int> sigmoid_of;  // a sigmoid's output to its node
    for (int n = 0; n < graph.node_size(); ++n) {
        const auto& node = graph.node(n);
        if (node.op_type() == "Sigmoid" && node.domain().empty() && node.input_size() == 1 && node.output_size() == 1 &&
            node.attribute_size() == 0 && !node.output(0).empty())
            sigmoid_of[node.output(0)] = n;
    }
    std::set<int> folded;
    std::set<std::string> gone;
    for (int n = 0; n < graph.node_size(); ++n) {
        auto& node = *graph.mutable_node(n);
        if (node.op_type() != "Mul" || !node.domain().empty() || node.input_size() != 2 || node.output_size() != 1)
            continue;
        // The sigmoid may stand on either side of the product. Its own input must be the other
        // factor: sigmoid(x) × y is left as it is.
        for (int side = 0; side < 2; ++side) {
            const std::string& squashed = node.input(side);
            const std::string& x = node.input(1 - side);
            auto s = sigmoid_of.find(squashed);
            if (s == sigmoid_of.end() || folded.count(s->second) || uses[squashed] != 1 ||
                graph.node(s->second).input(0) != x)
                continue;
            folded.insert(s->second);
            gone.insert(squashed);
            // Copied first, because `x` refers to a string inside the node that clear_input
            // empties.
            const std::string input = x;
            // The product node is changed in place and keeps its output name and position, so
            // nodes that read the result need no change.
            node.set_op_type("Swish");
            node.clear_input();
            node.add_input(input);
            break;
        }
    }
    if (folded.empty()) return;
    // The graph is rebuilt without the folded sigmoids, with the remaining nodes in their old
    // order, which the wiring depends on.
    google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
    for (int n = 0; n < graph.node_size(); ++n)
        if (!folded.count(n)) kept.Add(std::move(*graph.mutable_node(n)));
    graph.mutable_node()->Swap(&kept);
    // The recorded shapes of the removed sigmoid outputs go too, since no node makes those values
    // any more.
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> shapes;
    for (auto& v : *graph.mutable_value_info())
        if (!gone.count(v.name())) shapes.Add(std::move(v));
    graph.mutable_value_info()->Swap(&shapes);
}

// The file's kind and size are tested before memory is reserved for it, so a folder or an
// oversized file is refused early. Fewer bytes than the size promised, as when the file is cut
// short meanwhile, also counts as not a model.
Result<std::string> read_model_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return invalid(kNotOnnx);
    if (static_cast<std::uint64_t>(info.st_size) > kMaxOnnxModelBytes)
        return invalid(
            "This ONNX model is larger than 1024 MB, which is more than Vuo Zurur loads. Export a smaller model.");
    std::ifstream in(path, std::ios::binary);
    if (!in) return invalid(kNotOnnx);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return invalid(kNotOnnx);
    return bytes;
}

// Takes a model from raw bytes to a built plan. The settings are compared first, as their messages
// tell the user what to change. The weights, wiring and nodes are checked before shape inference
// runs over them, and the inferred sizes before the executor is given the model. Only a model that
// passes every step is returned.
Result<OnnxPictureModel> load_checked(std::string_view bytes, const PictureModelSettings& settings) {
    // 1. The format.
    onnx::ModelProto model;
    // Repeated here because bytes can arrive without passing through read_model_file. The cast to
    // int in the parse call relies on this limit.
    if (bytes.size() > kMaxOnnxModelBytes)
        return invalid(
            "This ONNX model is larger than 1024 MB, which is more than Vuo Zurur loads. Export a smaller model.");
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) || !model.has_graph())
        return invalid(kNotOnnx);
    onnx::GraphProto& graph = *model.mutable_graph();

    // 2. Stored weights listed among the inputs are not inputs.
    std::set<std::string> weights;
    // ONNX allows a weight to be listed as an input as well, as a default value. Counting those
    // would make an ordinary model seem to take dozens of pictures.
    for (const auto& t : graph.initializer()) weights.insert(t.name());
    for (const auto& s : graph.sparse_initializer()) weights.insert(s.values().name());
    std::vector<int> real;
    for (int i = 0; i < graph.input_size(); ++i)
        if (!weights.count(graph.input(i).name())) real.push_back(i);
    if (real.size() != 1)
        return invalid("This model takes " + std::to_string(real.size()) +
                       " inputs. Vuo Zurur runs models that take one picture as input.");
    // Refers into the model itself; step 12 writes the fixed shape through it.
    onnx::ValueInfoProto& input = *graph.mutable_input(real[0]);

    // 3 to 9. The input against the settings.
    if (!input.has_type() || !input.type().has_tensor_type())
        return invalid("This model does not take a picture as its input.");
    const auto& tensor = input.type().tensor_type();
    if (tensor.elem_type() != onnx::TensorProto::FLOAT)
        return invalid(
            "This model wants its picture as something other than 32-bit decimals (f32). Export the model with an f32 "
            "input.");
    const std::uint64_t bands = settings.bands.size();
    const std::uint64_t size = settings.input_size;
    const bool nhwc = settings.channel_order == ChannelOrder::nhwc;
    if (tensor.has_shape()) {
        const auto& dims = tensor.shape().dim();
        if (dims.size() != 4)
            return invalid(
                "This model does not take a picture: its input must have 4 dimensions (batch, channels, height, "
                "width).");
        // A dimension that is named, missing or not positive is free: it is compared with nothing
        // and later takes its value from the settings.
        auto fixed = [&](int at) -> std::optional<std::int64_t> {
            const auto& d = dims.Get(at);
            if (d.has_dim_value() && d.dim_value() > 0) return d.dim_value();
            return std::nullopt;
        };
        // Channels stand at place 1 in batch, channels, height, width and at place 3 when the
        // channels come last. A model fixed at 3 channels with 4 chosen bands is refused here.
        if (auto channels = fixed(nhwc ? 3 : 1); channels && static_cast<std::uint64_t>(*channels) != bands) {
            const std::string c = std::to_string(*channels);
            return invalid("The model wants " + c + " input channels but you chose " + std::to_string(bands) +
                           " bands. Change `bands` so it lists " + c + " bands.");
        }
        auto height = fixed(nhwc ? 1 : 2);
        auto width = fixed(nhwc ? 2 : 3);
        // A differing height is named first; the width is named only when the height agrees or is
        // free.
        std::optional<std::int64_t> differs;
        if (height && static_cast<std::uint64_t>(*height) != size) differs = height;
        else if (width && static_cast<std::uint64_t>(*width) != size) differs = width;
        if (differs) {
            const std::string d = std::to_string(*differs);
            return invalid("The model works on pictures " + d + " pixels across, but `input_size` is " +
                           std::to_string(size) + ". Set `input_size` to " + d + ".");
        }
    }

    // 10 and 11. The names as the model gives them, before unnamed outputs get names the executor can ask
    // for; then what the executor will be handed: no outside files, weights that hold what they claim, a
    // wired graph of well-formed nodes.
    OnnxPictureModel loaded;
    // Taken before name_unnamed_outputs so that made-up names do not show up in the results. The
    // order matches the graph's outputs, and run_model_on_chip looks names up by that position.
    for (const auto& o : graph.output()) loaded.output_names.push_back(o.name());
    name_unnamed_outputs(graph);
    if (auto fault = check_weights(graph)) return *fault;
    if (auto fault = check_wiring(graph)) return *fault;
    if (auto fault = check_node_forms(model)) return *fault;
    if (auto fault = check_window_attributes(graph)) return *fault;

    // 12. The fixed input.
    const std::vector<std::int64_t> shape =
        nhwc ? std::vector<std::int64_t>{1, static_cast<std::int64_t>(size), static_cast<std::int64_t>(size),
                                         static_cast<std::int64_t>(bands)}
             : std::vector<std::int64_t>{1, static_cast<std::int64_t>(bands), static_cast<std::int64_t>(size),
                                         static_cast<std::int64_t>(size)};
    // Replaces every dimension, free ones included, so that inference can work out numbers for the
    // tensors that depend on the input.
    auto* fixed_shape = input.mutable_type()->mutable_tensor_type()->mutable_shape();
    fixed_shape->clear_dim();
    for (auto d : shape) fixed_shape->add_dim()->set_dim_value(d);

    // 13. Every shape, worked out before the executor sees a tensor of them.
    try {
        // Strict mode makes inference throw on an error instead of passing over it. Data
        // propagation follows the values of small shape tensors, so that a Reshape with a computed
        // target can get a known size.
        onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(),
                                           onnx::ShapeInferenceOptions(false, 1, true));
    } catch (const std::bad_alloc&) {
        return cannot_run("the model needs more memory than there is");
    } catch (const std::exception& e) {
        return cannot_run(e.what());
    }
    if (auto fault = check_value_sizes(graph)) return *fault;
    std::vector<EngineOutputDecl> outputs;
    for (auto& o : *graph.mutable_output()) {
        EngineOutputDecl decl;
        decl.name = o.name();
        decl.element_type = o.type().has_tensor_type() ? o.type().tensor_type().elem_type() : 0;
        // `has_shape` tells a single number, which has a known shape without dimensions, from an
        // output of unknown shape. A partly known shape is dropped whole, because its zeros stand
        // for missing numbers.
        decl.dims = known_dims(o, decl.has_shape);
        if (!decl.has_shape) decl.dims.clear();
        // The executor wants a shape on every output, even one it works out itself.
        o.mutable_type()->mutable_tensor_type()->mutable_shape();
        outputs.push_back(std::move(decl));
    }
    // Done after check_node_forms and shape inference, so both see the nodes the model came with
    // and not the Swish nodes put in here.
    fold_sigmoid_products(graph);
    std::string prepared;
    if (!model.SerializeToString(&prepared)) return cannot_run("the model cannot be written out again");
    // The serialized copy is all the executor needs. Dropping the parsed model first avoids
    // holding its weights twice during the build; `graph` and `input` must not be read after this.
    model.Clear();
    auto built = engine_build(prepared, shape, std::move(outputs));
    if (auto* failed = std::get_if<EngineError>(&built)) return cannot_run_error(*failed);

    loaded.plan = std::move(std::get<EnginePlanPtr>(built));
    loaded.bands = bands;
    loaded.input_size = size;
    loaded.channel_order = settings.channel_order;
    return loaded;
}

}  // namespace

// The ONNX classes and the standard library can throw on a broken or huge model. Such exceptions
// end here as ordinary errors, with running out of memory caught first because it is itself a
// std::exception.
Result<OnnxPictureModel> load_onnx_picture_model_bytes(std::string_view bytes, const PictureModelSettings& settings) {
    try {
        return load_checked(bytes, settings);
    } catch (const std::bad_alloc&) {
        return cannot_run("the model needs more memory than there is");
    } catch (const std::exception& e) {
        return cannot_run(e.what());
    }
}

// The same guard as for bytes, with the reading of the file inside it too, since its buffer can be
// too large to reserve.
Result<OnnxPictureModel> load_onnx_picture_model(const std::filesystem::path& path,
                                                 const PictureModelSettings& settings) {
    try {
        auto bytes = read_model_file(path);
        if (!bytes) return bytes.error();
        return load_checked(*bytes, settings);
    } catch (const std::bad_alloc&) {
        return cannot_run("the model needs more memory than there is");
    } catch (const std::exception& e) {
        return cannot_run(e.what());
    }
}

// The chip comes band after band, each with all its pixels. A wrong length is an internal error
// because chips are cut by the program, not supplied by the user. For 3 bands and a size of 640,
// 1228800 values are expected, and the plan must agree.
Result<std::vector<ModelOutput>> run_model_on_chip(const OnnxPictureModel& model, std::span<const float> chip) {
    const std::uint64_t pixels = model.input_size * model.input_size;
    const std::uint64_t expected = model.bands * pixels;
    if (!model.plan || chip.size() != expected || engine_input_size(*model.plan) != expected)
        return internal_error("a chip of " + std::to_string(chip.size()) + " values for a model that takes " +
                              std::to_string(expected));
    std::vector<float> interleaved;
    std::span<const float> input = chip;
    if (model.channel_order == ChannelOrder::nhwc) {
        try {
            interleaved.resize(chip.size());
        } catch (const std::bad_alloc&) {
            return internal_error("no memory for a chip of " + std::to_string(chip.size()) + " values");
        }
        // Moves the values from band after band to pixel after pixel. With 3 bands of 4 pixels,
        // band 1 of pixel 2 goes from place 1 × 4 + 2 = 6 to place 2 × 3 + 1 = 7.
        for (std::uint64_t b = 0; b < model.bands; ++b)
            for (std::uint64_t p = 0; p < pixels; ++p) interleaved[p * model.bands + b] = chip[b * pixels + p];
        input = interleaved;
    }
    auto ran = engine_run(*model.plan, input);
    if (auto* failed = std::get_if<EngineError>(&ran))
        return invalid("The model failed on a picture chip: " + short_error_text(*failed));
    auto& tensors = std::get<std::vector<EngineTensor>>(ran);
    std::vector<ModelOutput> outputs;
    outputs.reserve(tensors.size());
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        // Each tensor is handed over, not kept, and its position picks its name from the model.
        // One output that cannot be turned into numbers fails the whole chip.
        auto one = model_output_numbers(std::move(tensors[i]), i, model.output_names);
        if (!one) return one.error();
        outputs.push_back(std::move(*one));
    }
    return outputs;
}

// 0 for a model that was never loaded, as a default-made OnnxPictureModel has no plan.
std::uint64_t onnx_model_bytes(const OnnxPictureModel& model) {
    return model.plan ? engine_plan_bytes(*model.plan) : 0;
}

void run_models_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work) {
    engine_side_by_side(count, work);
}

}  // namespace vuo

// The one symbol the program looks up when it first loads this library (onnx_runtime_loader.cpp).
extern "C" __attribute__((visibility("default"))) const vuo::OnnxRuntimeTable* vuo_onnx_runtime_table() {
    // The entries are filled by position, so they must stay in the order in which OnnxRuntimeTable
    // declares them. The table is static, so the returned pointer stays valid while the library is
    // loaded, and C linkage keeps the function's name plain for the lookup.
    static const vuo::OnnxRuntimeTable table{vuo::kOnnxRuntimeTableVersion, &vuo::load_onnx_picture_model,
                                             &vuo::load_onnx_picture_model_bytes, &vuo::run_model_on_chip,
                                             &vuo::engine_thread_count, &vuo::onnx_model_bytes,
                                             &vuo::run_models_side_by_side};
    return &table;
}
