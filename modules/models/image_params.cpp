#include "modules/models/image_params.h"

namespace vuo {

namespace {

Json with_keys(Json field, const Json& extra) {
    for (const auto& item : extra.items()) field[item.key()] = item.value();
    return field;
}

}  // namespace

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
    for (const Json& field : gsd_param_fields()) schema.push_back(field);
    return {"image_onnx", "ONNX model that reads pictures", "custom",
            "Runs an ONNX model you made elsewhere (for example a YOLO export) on a GeoTIFF picture, inside Vuo Zurur, "
            "with no outside service. The picture is cut into overlapping square chips, each chip goes through the "
            "model, and the answers become map data: boxes (detect), areas (segment) or a label for the whole picture "
            "(classify). Run it with the models.infer_picture action.",
            false, false, std::move(schema)};
}

}  // namespace vuo
