// The pixel models' probe for tests and benchmarks: one JSON object on standard output, or "Error: " and the
// message on standard error with the exit code of the error's kind. No part of `vuo`.
//   spec SETTINGS BANDS | inputs SETTINGS BANDS V1,V2,... | model FILE
//   forest CSV --classes K --trees T --max-depth D --seed S [--out MODEL] | predict MODEL CSV
//   samples PICTURE SHAPES SETTINGS SEED [--rows OUT]
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/numbers.h"
#include "kernel/validate/json_depth.h"
#include "modules/geo/geotiff.h"
#include "modules/models/pixel_forest.h"
#include "modules/models/pixel_model.h"
#include "modules/models/pixel_samples.h"

namespace {

using vuo::Error;
using vuo::Json;

// Exercises the pixel model code from the command line: settings to an input plan, a plan to input
// values, a table to a grown forest, a model to predicted classes, and labelled shapes to drawn
// samples. Each run_ function parses its arguments, passes errors to fail, and prints one JSON
// object. The steps are joined by files: forest can save a model that model and predict read back,
// and tables share one layout with the class first. Reported seconds cover the model work alone,
// not the reading of files.
int fail(const Error& e) {
    std::cerr << "Error: " << e.message << "\n";
    return vuo::exit_code(e.kind);
}

int usage() {
    std::cerr << "Error: usage: vuo_pixel_probe spec|inputs|model|forest|predict|samples ...\n";
    return 2;
}

// Reads the whole file as bytes. An empty file gives an empty string rather than an error.
vuo::Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return vuo::invalid("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The details in `fault` are dropped, so each parse failure gets the same short message.
vuo::Result<Json> read_json(std::string_view text) {
    vuo::JsonFault fault;
    auto value = vuo::read_json_text(text, fault);
    if (!value) return vuo::invalid("not JSON");
    return std::move(*value);
}

// Uses the steady clock, which never goes backwards, so a change of the system time cannot distort
// a measurement.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

vuo::Result<std::uint64_t> whole(const std::string& text) {
    auto n = vuo::parse_uint64_text(text);
    if (!n) return vuo::invalid("not a whole number: " + text);
    return *n;
}

// Keeps empty cells: "a,,b" gives three. getline yields nothing after a final separator, so that
// last empty cell is added by hand and "a,b," gives three cells as well. An empty line gives none.
std::vector<std::string> split(const std::string& line, char by) {
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, by)) out.push_back(cell);
    if (!line.empty() && line.back() == by) out.emplace_back();
    return out;
}

// labels[i] belongs to rows[i], and each row has exactly `inputs` values. read_table adds to both
// vectors for every line it keeps, which holds them in step.
struct Table {
    std::vector<std::uint8_t> labels;
    std::vector<std::vector<double>> rows;
    std::size_t inputs = 0;
};

// A header line, then the class index and the input values of each sample.
vuo::Result<Table> read_table(const std::string& path) {
    std::ifstream in(path);
    if (!in) return vuo::invalid("cannot read " + path);
    Table t;
    std::string line;
    if (!std::getline(in, line)) return vuo::invalid("the table has no header line");
    std::size_t columns = split(line, ',').size();
    if (columns < 1) return vuo::invalid("the table has no columns");
    // The first column is the class, so a header of 4 cells means 3 inputs. Only the number of
    // header cells matters; the names are not read.
    t.inputs = columns - 1;
    while (std::getline(in, line)) {
        // Lines ending in CR LF keep the CR after getline. It is removed before the test for
        // emptiness so that blank lines of such files are skipped too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto cells = split(line, ',');
        // Each line must match the header's width, which is what lets the loop below index the
        // cells up to `columns`.
        if (cells.size() != columns) return vuo::invalid("a table line has " + std::to_string(cells.size()) + " cells");
        auto label = vuo::parse_uint64_text(cells[0]);
        // Labels are held in one byte: 255 is kept, while 256 or a cell that is no whole number is
        // stored as 0. run_predict uses only the rows, so the first cell has no effect there.
        t.labels.push_back(label && *label < 256 ? static_cast<std::uint8_t>(*label) : 0);
        std::vector<double> row;
        row.reserve(t.inputs);
        for (std::size_t i = 1; i < columns; ++i) {
            auto v = vuo::parse_number_text(cells[i], true);
            if (!v) return vuo::invalid("not a number: " + cells[i]);
            row.push_back(*v);
        }
        t.rows.push_back(std::move(row));
    }
    return t;
}

Json number_list(const std::vector<double>& values) {
    Json out = Json::array();
    for (double v : values) out.push_back(vuo::json_number(v));
    return out;
}

// The settings are parsed before the band count, so when both are bad the settings error is the
// one reported.
vuo::Result<vuo::FeatureSpec> spec_of(const std::string& settings_text, const std::string& bands_text) {
    auto settings = read_json(settings_text);
    if (!settings) return settings.error();
    auto bands = whole(bands_text);
    if (!bands) return bands.error();
    return vuo::feature_spec_from_settings(*settings, *bands);
}

// Prints the spec as understood from the settings, plus the bands the plan needs to compute its
// inputs.
int run_spec(int argc, char** argv) {
    if (argc < 4) return usage();
    auto spec = spec_of(argv[2], argv[3]);
    if (!spec) return fail(spec.error());
    auto plan = vuo::pixel_input_plan(*spec);
    Json indices = Json::array();
    for (const auto& d : spec->indices) indices.push_back(Json{{"a", d.a}, {"b", d.b}, {"name", d.name}});
    std::cout << Json{{"band_count", spec->band_count}, {"bands", spec->bands}, {"indices", indices},
                      {"needed", plan.needed}}
                     .dump()
              << "\n";
    return 0;
}

// Computes the inputs of a single pixel from values typed on the command line, which makes the
// arithmetic easy to check by hand.
int run_inputs(int argc, char** argv) {
    if (argc < 5) return usage();
    auto spec = spec_of(argv[2], argv[3]);
    if (!spec) return fail(spec.error());
    auto plan = vuo::pixel_input_plan(*spec);
    std::vector<double> values;
    for (const auto& cell : split(argv[4], ',')) {
        auto v = vuo::parse_number_text(cell, true);
        if (!v) return fail(vuo::invalid("not a number: " + cell));
        values.push_back(*v);
    }
    // Values are matched by position to plan.needed, not to all bands of the picture: a plan that
    // needs two bands takes two values, whatever the band count. The check must come before
    // pixel_inputs gets the list.
    if (values.size() != plan.needed.size())
        return fail(vuo::invalid("give " + std::to_string(plan.needed.size()) + " values, one per needed band"));
    std::vector<double> inputs;
    vuo::pixel_inputs(plan, values, inputs);
    std::cout << Json{{"inputs", number_list(inputs)}}.dump() << "\n";
    return 0;
}

// A file that cannot be opened keeps its own message, but text that is not JSON is reported as a
// damaged model, since to the user the file is a model and not a piece of JSON.
vuo::Result<vuo::PixelModel> read_model_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return text.error();
    auto value = read_json(*text);
    if (!value) return vuo::invalid(std::string(vuo::kDamagedPixelModel));
    return vuo::read_pixel_model(*value);
}

// Reads a model and writes it out again, so the output shows what survives the round trip through
// the reader and the writer.
int run_model(int argc, char** argv) {
    if (argc < 3) return usage();
    auto model = read_model_file(argv[2]);
    if (!model) return fail(model.error());
    std::cout << vuo::write_pixel_model(*model).dump() << "\n";
    return 0;
}

int run_forest(int argc, char** argv) {
    if (argc < 3) return usage();
    std::uint64_t classes = 0;
    vuo::ForestSettings settings;
    std::string out_path;
    // Flags come in pairs after the table path, and a last flag without a value is not looked at.
    // Without --classes the count stays 0.
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--out") {
            out_path = argv[i + 1];
            continue;
        }
        // The value is parsed before the flag's name is checked, so --out, which takes a path, has
        // to be dealt with above.
        auto n = whole(argv[i + 1]);
        if (!n) return fail(n.error());
        if (flag == "--classes") classes = *n;
        else if (flag == "--trees") settings.trees = *n;
        else if (flag == "--max-depth") settings.max_depth = *n;
        else if (flag == "--seed") settings.seed = *n;
        else return usage();
    }
    auto table = read_table(argv[2]);
    if (!table) return fail(table.error());
    // These spans only point into the table's rows, so the table must stay alive and unchanged
    // while the forest grows.
    std::vector<std::span<const double>> samples(table->rows.begin(), table->rows.end());
    auto start = std::chrono::steady_clock::now();
    // The callback ignores the number it is given and reports no error, so it never cuts the
    // growing short.
    auto grown = vuo::grow_forest(samples, table->labels, classes, settings, [](double) { return vuo::Status{}; });
    double seconds = seconds_since(start);
    if (!grown) return fail(grown.error());
    vuo::PixelModel model;
    model.algorithm = "random_forest";
    // The table has no class names, so they are made up from the index: 3 classes become c0, c1
    // and c2.
    for (std::uint64_t k = 0; k < classes; ++k) model.classes.push_back("c" + std::to_string(k));
    model.spec.band_count = table->inputs;
    // Each input column stands for one band, counted from 1. With 3 inputs the bands are 1, 2 and
    // 3, so a table with the same columns can be given to predict.
    for (std::size_t b = 1; b <= table->inputs; ++b) model.spec.bands.push_back(b);
    model.forest = std::move(grown->forest);
    Json written = vuo::write_pixel_model(model);
    if (!out_path.empty()) {
        std::ofstream out(out_path, std::ios::binary);
        out << written.dump();
        // One test covers both a failed open and a failed write, as either leaves the stream in a
        // failed state.
        if (!out) return fail(vuo::invalid("cannot write " + out_path));
    }
    std::cout << Json{{"forest", written["forest"]}, {"importances", number_list(grown->importances)},
                      {"seconds", seconds}}
                     .dump()
              << "\n";
    return 0;
}

int run_predict(int argc, char** argv) {
    if (argc < 4) return usage();
    auto model = read_model_file(argv[2]);
    if (!model) return fail(model.error());
    auto table = read_table(argv[3]);
    if (!table) return fail(table.error());
    std::vector<std::uint32_t> classes(table->rows.size());
    // Made once outside the loop and passed to each call, so its storage can serve all rows.
    std::vector<std::uint32_t> votes;
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < table->rows.size(); ++i)
        classes[i] = vuo::predict_pixel_class(*model, table->rows[i], votes);
    double seconds = seconds_since(start);
    std::cout << Json{{"classes", classes}, {"seconds", seconds}}.dump() << "\n";
    return 0;
}

// Each Feature becomes the data a stored feature carries: its geometry, its label and its properties.
vuo::Result<std::vector<Json>> read_shapes(const std::string& path) {
    auto text = read_file(path);
    if (!text) return text.error();
    auto value = read_json(*text);
    if (!value) return value.error();
    std::vector<Json> shapes;
    if (!value->is_object() || !value->contains("features") || !(*value)["features"].is_array())
        return vuo::invalid("the shapes are not a GeoJSON FeatureCollection");
    for (const Json& f : (*value)["features"]) {
        Json data = Json::object();
        // A missing geometry or properties, or a feature that is no object, becomes null instead
        // of ending the run; the entry still goes to draw_pixel_samples. A label is copied only if
        // there is one.
        data["geometry"] = f.is_object() && f.contains("geometry") ? f["geometry"] : Json(nullptr);
        data["properties"] = f.is_object() && f.contains("properties") ? f["properties"] : Json(nullptr);
        if (f.is_object() && f.contains("label")) data["label"] = f["label"];
        shapes.push_back(std::move(data));
    }
    return shapes;
}

int run_samples(int argc, char** argv) {
    if (argc < 6) return usage();
    std::string rows_path;
    // Only --rows has a meaning here; other pairs are passed over without an error.
    for (int i = 6; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--rows") rows_path = argv[i + 1];
    auto picture = vuo::open_picture(argv[2]);
    if (!picture) return fail(picture.error());
    auto shapes = read_shapes(argv[3]);
    if (!shapes) return fail(shapes.error());
    auto settings = read_json(argv[4]);
    if (!settings) return fail(settings.error());
    auto seed = whole(argv[5]);
    if (!seed) return fail(seed.error());
    auto start = std::chrono::steady_clock::now();
    // The seed comes from the command line and is printed nowhere, so a caller who wants to repeat
    // a draw has to keep it.
    auto drawn = vuo::draw_pixel_samples(*picture, *shapes, *settings, *seed, [](double) { return vuo::Status{}; });
    double seconds = seconds_since(start);
    if (!drawn) return fail(drawn.error());
    const vuo::PixelSamples& s = *drawn;
    Json classes = Json::array();
    for (const auto& c : s.classes)
        classes.push_back(Json{{"labelled_pixels", c.labelled_pixels}, {"name", c.name}, {"pixels", c.pixels.size()},
                               {"shapes", c.shapes}, {"shapes_outside", c.shapes_outside}});
    // Counts the samples of each class, with the label as the index: labels 0, 2, 2 over three
    // classes give 1, 0, 2. Each label must therefore be below the number of classes.
    std::vector<std::uint64_t> labels(s.classes.size(), 0);
    for (std::uint8_t l : s.labels) ++labels[l];
    std::cout << Json{{"class_names", s.class_names}, {"classes", classes}, {"ignored_features", s.ignored_features},
                      {"labels", labels}, {"no_data", s.no_data}, {"rows", s.row_count()}, {"seconds", seconds},
                      {"split", s.split}, {"test", s.test.size()}, {"train", s.train.size()}, {"used", s.used}}
                     .dump()
              << "\n";
    // The summary is already on standard output by now, so if writing the rows fails the caller
    // sees both the JSON and an error exit code.
    if (!rows_path.empty()) {
        std::ofstream out(rows_path, std::ios::binary);
        // With two inputs the header is class,x1,x2,test. read_table would take the final test
        // column for one more input, so it has to be removed before the file is used as a forest
        // table.
        out << "class";
        for (std::size_t i = 0; i < s.inputs; ++i) out << ",x" << i + 1;
        out << ",test\n";
        // s.test lists row numbers; turning it into one flag per row avoids searching the list for
        // each line written.
        std::vector<bool> is_test(s.row_count(), false);
        for (std::uint32_t r : s.test) is_test[r] = true;
        for (std::size_t r = 0; r < s.row_count(); ++r) {
            // A label is a byte, which the stream would print as a character, so it is widened to
            // print as a number.
            out << unsigned{s.labels[r]};
            // Goes through Json because the stream's default of six digits would shorten
            // 0.123456789 to 0.123457.
            for (double v : s.row(r)) out << "," << Json(v).dump();
            out << "," << (is_test[r] ? 1 : 0) << "\n";
        }
        if (!out) return fail(vuo::invalid("cannot write " + rows_path));
    }
    return 0;
}

}  // namespace

// Only the command's presence is checked here; each run_ function checks its own argument count
// before it reads argv.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "spec") return run_spec(argc, argv);
    if (command == "inputs") return run_inputs(argc, argv);
    if (command == "model") return run_model(argc, argv);
    if (command == "forest") return run_forest(argc, argv);
    if (command == "predict") return run_predict(argc, argv);
    if (command == "samples") return run_samples(argc, argv);
    return usage();
}
