/*
 * Turns a picture model's JSON settings into the typed values a run works with, and builds the
 * parameter schema that describes those settings. Stored `params` pass through small readers into
 * one PictureModelSettings; a bad `bands`, `scale`, `mean` or `std` ends the reading with an
 * error, while a wrong type elsewhere leaves a default in place. Thresholds for a single run take
 * two steps: check_run_overrides judges them against the model's mode and the range 0 to 1, then
 * apply_run_overrides writes them in without checking again, so the check has to come first.
 * Nothing is kept between calls.
 */
#include "modules/models/image_params.h"

#include "kernel/text.h"

namespace vuo {

namespace {

// Works on its own copy of the field; a key in `extra` replaces one of the same name that
// schema_field has already set.
Json with_keys(Json field, const Json& extra) {
    for (const auto& item : extra.items()) field[item.key()] = item.value();
    return field;
}

}  // namespace

// The defaults written here are not read by read_picture_model_settings, which has its own in
// PictureModelSettings, so a change to one needs the same change in the other. `input_size` and
// `box_format` carry no default because an empty value has a meaning of its own: the size then
// follows the task, and the box format stays unset.
ArchitectureRecord image_model_param_schema() {
    Json schema = Json::array({
        with_keys(schema_field("file", "file", "The stored .onnx file"), {{"required", true}}),
        with_keys(schema_field("task", "enum",
                               "What the model does: detect objects, segment areas or classify the whole picture"),
                  {{"values", {"detect", "segment", "classify"}}, {"default", "detect"}}),
        with_keys(schema_field("input_size", "int",
                               "The side of the square chip in pixels (640 for detect and 256 otherwise when empty)"),
                  {{"min", 16}, {"max", 2048}}),
        with_keys(schema_field("bands", "list", "Which bands of the picture feed the model, in order, counting from 1"),
                  {{"default", {1, 2, 3}}}),
        with_keys(schema_field("scale", "any",
                               "Divide every pixel by this number (255 for 8-bit pictures), or \"auto\" to stretch "
                               "each band from its 2nd to its 98th percentile"),
                  {{"default", 255}}),
        schema_field("mean", "list", "Optional: a number to subtract per band after scaling"),
        schema_field("std", "list", "Optional: a number to divide by per band after subtracting the mean"),
        with_keys(schema_field("classes", "list", "The names of the classes, in the order the model gives them"),
                  {{"default", Json::array()}}),
        with_keys(schema_field("score_threshold", "float", "The least confidence to keep an answer"),
                  {{"default", 0.25}, {"min", 0.0}, {"max", 1.0}}),
        with_keys(schema_field("iou_threshold", "float", "Boxes that overlap more than this are treated as the same object"),
                  {{"default", 0.45}, {"min", 0.0}, {"max", 1.0}}),
        with_keys(schema_field("overlap", "float", "How much neighbouring chips overlap, as a share of the chip"),
                  {{"default", 0.2}, {"min", 0.0}, {"max", 0.9}}),
        with_keys(schema_field("channel_order", "enum",
                               "Where the model wants the colour channels: nchw (channels first) or nhwc (channels last)"),
                  {{"values", {"nchw", "nhwc"}}, {"default", "nchw"}}),
        with_keys(schema_field("box_format", "enum",
                               "How the model writes a box: xywh (centre and size) or xyxy (corners). xywh when empty, "
                               "except for models that give separate boxes, scores and classes"),
                  {{"values", {"xywh", "xyxy"}}}),
        with_keys(schema_field("min_cells", "int", "Segment only: drop areas smaller than this many pixels"),
                  {{"default", 16}, {"min", 1}, {"max", 1000000}}),
        with_keys(schema_field("simplify", "float",
                               "Segment only: how far in pixels the outline of an area may move to make it simpler (0 "
                               "keeps every step)"),
                  {{"default", 1.0}, {"min", 0.0}, {"max", 100.0}}),
        with_keys(schema_field("background_class", "int",
                               "Segment only: the class that is the empty ground and is not turned into shapes (-1 for "
                               "none)"),
                  {{"default", 0}, {"min", -1}, {"max", 254}}),
        with_keys(schema_field("config_mode", "enum",
                               "automatic: every run uses the settings saved here. manual: a run may change the "
                               "confidence and overlap thresholds"),
                  {{"values", {"automatic", "manual"}}, {"default", "automatic"}}),
    });
    // Appended after the settings above, so the shared picture settings come last in the schema.
    for (const Json& field : gsd_param_fields()) schema.push_back(field);
    return {"image_onnx", "ONNX model that reads pictures", "custom",
            "Runs an ONNX model you made elsewhere (for example a YOLO export) on a GeoTIFF picture, inside Vuo Zurur, "
            "with no outside service. The picture is cut into overlapping square chips, each chip goes through the "
            "model, and the answers become map data: boxes (detect), areas (segment) or a label for the whole picture "
            "(classify). Run it with the models.infer_picture action.",
            false, false, std::move(schema)};
}

}  // namespace vuo

namespace vuo {

namespace {

// The pointer leads into `params` and is good only while that object lives unchanged. A key that
// is present but null gives a pointer to a null value, not nullptr, so callers still have to test
// the type.
const Json* picture_setting(const Json& params, const char* name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}

// Compares case and all, so "Detect" or "NHWC" does not match; a missing or non-string value is
// simply no match.
bool is_exact_text(const Json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// There is no fallback to the schema's [1, 2, 3]: a missing list is an error here. Order and
// repeats are kept, so [3, 3, 1] comes back as it is.
Result<std::vector<std::uint64_t>> read_picture_bands(const Json* value) {
    const Error fault = invalid("`bands` must be a list of 1 to " + std::to_string(kMaxPictureBands) +
                                " band numbers, counting from 1, such as [1, 2, 3]");
    if (!value || !value->is_array() || value->empty() || value->size() > kMaxPictureBands) return fault;
    std::vector<std::uint64_t> bands;
    for (const Json& entry : *value) {
        // The JSON library stores whole numbers as either signed or unsigned, and
        // is_number_integer is true for both. Testing unsigned first keeps values above the signed
        // range from being read as negative.
        if (entry.is_number_unsigned()) bands.push_back(entry.get<std::uint64_t>());
        else if (entry.is_number_integer() && entry.get<std::int64_t>() > 0)
            bands.push_back(static_cast<std::uint64_t>(entry.get<std::int64_t>()));
        else return fault;
        // Catches an unsigned 0, which the first branch lets through; the signed branch has
        // already turned away 0 and below.
        if (bands.back() < 1) return fault;
    }
    return bands;
}

// Missing and null both mean the default divisor of 255. A zero or negative number matches no case
// and ends in the error, so a fixed divisor is above zero.
Result<PictureScale> read_picture_scale(const Json* value) {
    if (!value || value->is_null()) return PictureScale{};
    if (value->is_number() && value->get<double>() > 0) return PictureScale{false, value->get<double>()};
    // Here case does not matter, so "Auto" works too. The divisor is 0 in this mode, so a user of
    // the scale must look at `automatic` before dividing.
    if (value->is_string() && ascii_lower(value->get_ref<const std::string&>()) == "auto") return PictureScale{true, 0};
    return invalid("`scale` must be a number above zero or \"auto\"");
}

// A whole number only when the JSON holds an integer; 1.0 written as a decimal is not one.
std::optional<std::int64_t> whole_number(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // A larger value would turn negative in the cast below, so it counts as no whole number.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// Integers count as numbers too, so 1 reads as 1.0; a string such as "0.5" does not and gives
// nothing.
std::optional<double> number_of(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

}  // namespace

Result<std::optional<std::vector<float>>> read_per_band_numbers(const Json& value, std::string_view name,
                                                                std::size_t band_count) {
    // Anything but a list, a missing setting or a string included, means "not given" and is no
    // error. An empty list is different: it goes on to the count check and fails there for one
    // band or more.
    if (!value.is_array()) return std::optional<std::vector<float>>{};
    const std::string quoted = "`" + std::string(name) + "`";
    std::vector<float> numbers;
    for (const Json& entry : value) {
        if (!entry.is_number()) return invalid(quoted + " must be a list of numbers");
        numbers.push_back(static_cast<float>(entry.get<double>()));
    }
    // The numbers are matched to the bands by position, so three bands with two means cannot be
    // paired up.
    if (numbers.size() != band_count)
        return invalid(quoted + " has " + std::to_string(numbers.size()) + " numbers but you chose " +
                       std::to_string(band_count) + " band" + (band_count == 1 ? "" : "s") +
                       ". Give one number per band");
    // Every value of a band is divided by its `std`: a 0 would feed the model infinities.
    if (name == "std") {
        // Tests the values after they were narrowed to 32 bits, so a tiny number such as 1e-60,
        // which becomes 0 there, is refused as well.
        for (std::size_t i = 0; i < numbers.size(); ++i)
            if (numbers[i] == 0.0f)
                return invalid("`std` holds 0 for band " + std::to_string(i + 1) +
                               ". Each band is divided by its number, so use numbers other than 0");
    }
    return std::optional<std::vector<float>>{std::move(numbers)};
}

// The order of reading matters in two places: `task` comes before `input_size`, whose default
// depends on it, and `bands` comes before `mean` and `std`, whose lengths are held against the
// number of bands.
Result<PictureModelSettings> read_picture_model_settings(const Json& params) {
    PictureModelSettings s;
    const Json* task = picture_setting(params, "task");
    // Any other text, or none, leaves the task at detect.
    if (is_exact_text(task, "classify")) s.task = PictureTask::classify;
    else if (is_exact_text(task, "segment")) s.task = PictureTask::segment;

    auto bands = read_picture_bands(picture_setting(params, "bands"));
    if (!bands) return bands.error();
    s.bands = std::move(*bands);

    // Entries that are not strings are kept as their JSON text, so 7 becomes "7". Skipping one
    // would shift the later names, and class_name looks names up by position.
    if (const Json* classes = picture_setting(params, "classes"); classes && classes->is_array()) {
        for (const Json& entry : *classes)
            s.classes.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
    }

    // Chips and input tensors are allocated by this side, so only the sizes the schema allows are taken.
    const auto size = whole_number(picture_setting(params, "input_size"));
    // A size outside the range is replaced, not clamped: 4096 gives 640 for detect and 256 for the
    // other tasks. The same happens to 640.0, which is not a whole number here.
    if (size && *size >= 16 && *size <= 2048) s.input_size = static_cast<std::uint64_t>(*size);
    else s.input_size = s.task == PictureTask::detect ? 640 : 256;

    auto scale = read_picture_scale(picture_setting(params, "scale"));
    if (!scale) return scale.error();
    s.scale = *scale;

    // Stands in for a missing `mean` or `std`, because read_per_band_numbers takes a reference and
    // reads null as no list.
    const Json null_value;
    for (const char* name : {"mean", "std"}) {
        const Json* value = picture_setting(params, name);
        auto numbers = read_per_band_numbers(value ? *value : null_value, name, s.bands.size());
        if (!numbers) return numbers.error();
        (std::string_view(name) == "mean" ? s.mean : s.std) = std::move(*numbers);
    }

    // Stored numbers from here on are taken without a range check; only the thresholds given for
    // one run are held to 0 to 1, in check_run_overrides.
    if (auto v = number_of(picture_setting(params, "score_threshold"))) s.score_threshold = static_cast<float>(*v);
    if (auto v = number_of(picture_setting(params, "iou_threshold"))) s.iou_threshold = static_cast<float>(*v);
    if (auto v = number_of(picture_setting(params, "overlap"))) s.overlap = *v;
    if (is_exact_text(picture_setting(params, "channel_order"), "nhwc")) s.channel_order = ChannelOrder::nhwc;
    // With neither text the format stays unset, so later code can tell "not chosen" from a chosen
    // xywh.
    const Json* box = picture_setting(params, "box_format");
    if (is_exact_text(box, "xywh")) s.box_format = BoxFormat::xywh;
    else if (is_exact_text(box, "xyxy")) s.box_format = BoxFormat::xyxy;
    // A negative number is dropped before the cast, which would turn -1 into a huge unsigned
    // count.
    if (auto v = whole_number(picture_setting(params, "min_cells")); v && *v >= 0)
        s.min_cells = static_cast<std::uint64_t>(*v);
    if (auto v = number_of(picture_setting(params, "simplify"))) s.simplify = *v;
    // Kept signed because -1 is a real choice, meaning no background class.
    if (auto v = whole_number(picture_setting(params, "background_class"))) s.background_class = *v;
    return s;
}

// Null counts as not given. The result follows the order of `names`, not that of the object, so
// check_run_overrides reports the score threshold before the overlap one.
std::vector<std::string> present_keys(const Json& object, const std::vector<std::string>& names) {
    std::vector<std::string> present;
    if (!object.is_object()) return present;
    for (const std::string& name : names) {
        auto it = object.find(name);
        if (it != object.end() && !it->is_null()) present.push_back(name);
    }
    return present;
}

// A run that names no threshold passes before the model is looked at, whatever its mode.
Result<void> check_run_overrides(const Document& model, const Json& args) {
    const auto present = present_keys(args, {"score_threshold", "iou_threshold"});
    if (present.empty()) return {};
    const Json* params = picture_setting(model.data, "params");
    // Only the exact text "manual" opens the thresholds; a missing `params` or `config_mode`
    // counts as automatic.
    if (!params || !is_exact_text(picture_setting(*params, "config_mode"), "manual"))
        return invalid(
            "This model is set to automatic configuration, so every run uses its saved settings. Switch it to manual "
            "to change the thresholds for one run.");
    for (const std::string& name : present) {
        // Cannot fail on a missing key, since present_keys has just found each of these names in
        // `args`.
        const Json& value = args.at(name);
        // Both ends are allowed, so 0 and 1 pass. Written as "not inside the range" so that a NaN,
        // for which both comparisons are false, is refused too.
        if (!value.is_number() || !(value.get<double>() >= 0.0 && value.get<double>() <= 1.0))
            return invalid("`" + name + "` must be a number from 0 to 1");
    }
    return {};
}

// Changes its own copy, so the caller's settings stay as they were. A null or missing argument
// keeps the saved threshold, in step with present_keys, which does not report it either.
PictureModelSettings apply_run_overrides(PictureModelSettings settings, const Json& args) {
    if (auto v = number_of(picture_setting(args, "score_threshold"))) settings.score_threshold = static_cast<float>(*v);
    if (auto v = number_of(picture_setting(args, "iou_threshold"))) settings.iou_threshold = static_cast<float>(*v);
    return settings;
}

// Covers a model that gives more classes than were named: with the names "car" and "tree", index 1
// gives "tree" and index 2 gives "class_2". The index counts from 0, unlike the bands.
std::string class_name(const PictureModelSettings& settings, std::size_t index) {
    if (index < settings.classes.size()) return settings.classes[index];
    return "class_" + std::to_string(index);
}

}  // namespace vuo
