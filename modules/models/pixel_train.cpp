/*
 * Fits a random forest or a logistic model to the learning rows of a pixel draw, then scores it on
 * the held-back rows. Training merges the settings, fits one of the two models and passes it with
 * its raw importances to the metrics function, which predicts each evaluated row again and tallies
 * the answers. Row numbers in `train` and `test` index the same `rows` and `labels`, and a label
 * is a position in `class_names`, so that order has to stay fixed from the draw to the metrics.
 */
#include "modules/models/pixel_train.h"

#include <algorithm>
#include <cstdint>

#include "modules/models/fitted.h"
#include "modules/models/pixel_forest.h"

namespace vuo {

namespace {

constexpr const char* kOptimisticSplitNote =
    "The test score is optimistic: a class has only one shape, so test pixels sit next to learning pixels of the "
    "same shape. Label several separate places for every class to get an honest score.";

// Works on a copy, so the samples can be fitted again with other overrides. The merge is one level
// deep: an override replaces the whole value under its key, nested objects included.
Json train_settings(const PixelSamples& samples, const Json& overrides) {
    Json settings = samples.settings.is_object() ? samples.settings : Json::object();
    if (overrides.is_object())
        for (const auto& item : overrides.items()) settings[item.key()] = item.value();
    return settings;
}

}  // namespace

// The order matters: names are paired by position with the row values and the importances. Bands 4
// and 3 with an index "x" give band4, band3, x.
std::vector<std::string> pixel_feature_names(const FeatureSpec& spec) {
    std::vector<std::string> names;
    names.reserve(spec.input_count());
    for (std::uint64_t band : spec.bands) names.push_back("band" + std::to_string(band));
    for (const IndexDef& index : spec.indices) names.push_back(index.name);
    return names;
}

Json pixel_model_metrics(const PixelSamples& samples, const PixelModel& model, const std::vector<double>& importances) {
    const std::size_t k = samples.class_names.size();
    const std::vector<std::uint32_t>& evaluated = samples.test.empty() ? samples.train : samples.test;
    // Rows are the true class, columns the predicted one.
    std::vector<std::vector<std::uint64_t>> confusion(k, std::vector<std::uint64_t>(k, 0));
    std::vector<std::uint32_t> votes(k, 0);
    for (std::uint32_t p : evaluated) {
        std::size_t truth = samples.labels[p];
        std::size_t predicted = predict_pixel_class(model, samples.row(p), votes);
        // A pair outside the k classes is left uncounted, so the total can be smaller than
        // `n_test`.
        if (truth < k && predicted < k) ++confusion[truth][predicted];
    }
    std::uint64_t total = 0, correct = 0;
    for (std::size_t t = 0; t < k; ++t)
        for (std::size_t q = 0; q < k; ++q) {
            total += confusion[t][q];
            if (t == q) correct += confusion[t][q];
        }

    Json per_class = Json::object();
    for (std::size_t c = 0; c < k; ++c) {
        // With the matrix [[8, 2], [1, 9]], class 0 has tp 8, support 10 (its row) and predicted 9
        // (its column): recall 0.8, precision 0.889, f1 0.842.
        std::uint64_t tp = confusion[c][c], support = 0, predicted = 0;
        for (std::size_t q = 0; q < k; ++q) {
            support += confusion[c][q];
            predicted += confusion[q][c];
        }
        // A class with no evaluated rows, or one never predicted, scores 0 instead of dividing by
        // zero.
        double recall = support ? double(tp) / double(support) : 0.0;
        double precision = predicted ? double(tp) / double(predicted) : 0.0;
        double f1 = precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0.0;
        per_class[samples.class_names[c]] = {{"f1", json_number(f1)},
                                             {"precision", json_number(precision)},
                                             {"recall", json_number(recall)},
                                             {"support", support}};
    }

    const std::vector<std::string> names = pixel_feature_names(model.spec);
    // Importances become shares of their sum: 3 and 1 give 0.75 and 0.25. A sum of zero gives all
    // zeros.
    double sum = 0;
    for (double v : importances) sum += v;
    Json shares = Json::object();
    for (std::size_t i = 0; i < std::min(names.size(), importances.size()); ++i)
        shares[names[i]] = json_number(sum > 0 ? importances[i] / sum : 0.0);

    Json per_sample_class = Json::object();
    for (std::size_t c = 0; c < samples.classes.size(); ++c) {
        const SampleClass& sc = samples.classes[c];
        per_sample_class[sc.name] = {{"labelled_pixels", sc.labelled_pixels},
                                     {"no_data", c < samples.no_data.size() ? samples.no_data[c] : 0},
                                     {"shapes", sc.shapes},
                                     {"shapes_outside", sc.shapes_outside},
                                     {"used", c < samples.used.size() ? samples.used[c] : 0}};
    }

    Json matrix = Json::array();
    for (const auto& row : confusion) matrix.push_back(row);
    Json metrics = {
        {"accuracy", json_number(total ? double(correct) / double(total) : 0.0)},
        {"algorithm", model.algorithm},
        {"classes", samples.class_names},
        {"confusion", {{"labels", samples.class_names}, {"matrix", std::move(matrix)}}},
        {"features", names},
        {"ignored_features", samples.ignored_features},
        {"importances", std::move(shares)},
        {"n_test", evaluated.size()},
        {"n_train", samples.train.size()},
        {"per_class", std::move(per_class)},
        {"samples_per_class", std::move(per_sample_class)},
    };
    // Without test rows the score comes from the learning rows, and `n_test` then equals
    // `n_train`.
    if (samples.test.empty()) {
        metrics["evaluated_on"] = "training";
    } else {
        metrics["split"] = samples.split;
        // Only a "shapes" split keeps whole shapes apart for every class, so "pixels" and "mixed"
        // both carry the note.
        if (samples.split != "shapes") metrics["split_note"] = kOptimisticSplitNote;
    }
    return metrics;
}

Result<TrainedPixelModel> train_pixel_model(const PixelSamples& samples, const Json& overrides,
                                            const FitProgress& progress) {
    const PixelTrainSettings settings = read_pixel_train_params(train_settings(samples, overrides));
    // An empty progress function is replaced by one that always succeeds, since calling an empty
    // std::function throws.
    const FitProgress report = progress ? progress : FitProgress([](double) -> Status { return {}; });
    PixelModel model;
    model.classes = samples.class_names;
    model.spec = samples.spec;
    std::vector<double> importances;
    if (settings.algorithm == PixelAlgorithm::random_forest) {
        // The spans point into `samples.rows` without copying, so the samples must stay unchanged
        // while the forest grows.
        std::vector<std::span<const double>> rows;
        std::vector<std::uint8_t> labels;
        rows.reserve(samples.train.size());
        labels.reserve(samples.train.size());
        for (std::uint32_t p : samples.train) {
            rows.push_back(samples.row(p));
            labels.push_back(samples.labels[p]);
        }
        ForestSettings forest{settings.trees, settings.max_depth, samples.seed};
        auto grown = grow_forest(rows, labels, samples.class_names.size(), forest, report);
        if (!grown) return grown.error();
        model.algorithm = "random_forest";
        model.forest = std::move(grown->forest);
        importances = std::move(grown->importances);
    } else {
        // Here each row is copied into its own vector, and labels are passed as class names
        // instead of numbers.
        std::vector<std::vector<double>> rows;
        std::vector<std::string> labels;
        rows.reserve(samples.train.size());
        labels.reserve(samples.train.size());
        for (std::uint32_t p : samples.train) {
            auto row = samples.row(p);
            rows.emplace_back(row.begin(), row.end());
            labels.push_back(samples.class_names[samples.labels[p]]);
        }
        auto fitted = train_logistic(pixel_feature_names(samples.spec), rows, labels, 0.1, 0.0, 300, report);
        if (!fitted) return fitted.error();
        model.algorithm = "logistic";
        model.logistic = std::move(*fitted);
        // Reads the fitted model, so it has to follow the assignment of `model.logistic`.
        importances = logistic_importances(model);
    }
    // Must run before the return, which moves the model away.
    Json metrics = pixel_model_metrics(samples, model, importances);
    return TrainedPixelModel{std::move(model), std::move(metrics)};
}

}  // namespace vuo
