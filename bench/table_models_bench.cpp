// Table models, measured for bench/table_models.sh beside scikit-learn: the training table of the first 160,000
// rows of the script's CSV, fit_model with test share 0, then the last 40,000 rows predicted as a batch
// (predict_numbers, predict_labels, predict_clusters) and again row by row through predict_fitted, scored with
// regression_scores or classification_scores. Fit and predictions are timed apart; each benchmark runs
// once and reports its figures (processor seconds) as counters. The CSV comes through VUO_TABLE_MODELS_CSV (columns x0..x9,
// label, y); without it the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "modules/models/algo.h"

using namespace vuo;

namespace {

constexpr std::size_t kTableModelsTrainRows = 160000;
constexpr std::size_t kTableModelsNearestRows = 5000;

struct TableModelsData {
    std::vector<std::string> columns;
    std::vector<Json> train;  // property objects, as a source's features give them
    std::vector<std::vector<double>> holdout_rows;
    std::vector<std::string> holdout_labels;
    std::vector<double> holdout_values;
};

const TableModelsData* table_models_data() {
    static const TableModelsData* data = [] {
        const char* path = std::getenv("VUO_TABLE_MODELS_CSV");
        if (!path) return static_cast<TableModelsData*>(nullptr);
        std::ifstream in(path);
        std::string line;
        if (!std::getline(in, line)) return static_cast<TableModelsData*>(nullptr);
        auto* d = new TableModelsData;
        for (int i = 0; i < 10; ++i) d->columns.push_back("x" + std::to_string(i));
        std::size_t row = 0;
        std::vector<std::string> cells;
        while (std::getline(in, line)) {
            cells.clear();
            std::size_t start = 0;
            for (std::size_t i = 0; i <= line.size(); ++i) {
                if (i == line.size() || line[i] == ',') {
                    cells.push_back(line.substr(start, i - start));
                    start = i + 1;
                }
            }
            if (cells.size() != 12) std::abort();
            auto number = [](const std::string& s) {
                double v = 0;
                std::from_chars(s.data(), s.data() + s.size(), v);
                return v;
            };
            if (row < kTableModelsTrainRows) {
                Json props = Json::object();
                for (int i = 0; i < 10; ++i)
                    props[d->columns[static_cast<std::size_t>(i)]] = number(cells[static_cast<std::size_t>(i)]);
                props["label"] = cells[10];
                props["y"] = number(cells[11]);
                d->train.push_back(std::move(props));
            } else {
                std::vector<double> values;
                for (int i = 0; i < 10; ++i) values.push_back(number(cells[static_cast<std::size_t>(i)]));
                d->holdout_rows.push_back(std::move(values));
                d->holdout_labels.push_back(cells[10]);
                d->holdout_values.push_back(number(cells[11]));
            }
            ++row;
        }
        return d;
    }();
    return data;
}

// Processor seconds of this (one-threaded) process: the machine is shared, and a busy neighbour stretches
// the wall clock of both sides differently.
double table_models_cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double table_models_seconds_since(double start) { return table_models_cpu_now() - start; }

Status table_models_no_progress(double) { return {}; }

struct TableModelsRun {
    double build_s = 0, fit_s = 0, self_score_s = 0, predict_s = 0, answer_s = 0, holdout = 0;
};

// One fit and one scoring of the holdout. `self_score_s` is the part of fit_model that scores the training
// rows it learnt from (test share 0), which a library's fit does not do.
TableModelsRun table_models_run(const TableModelsData& d, const char* algorithm, const Json& params, TargetKind kind,
                                std::size_t rows, std::uint64_t seed) {
    TableModelsRun run;
    double start = table_models_cpu_now();
    std::span<const Json> objects(d.train.data(), std::min(rows, d.train.size()));
    auto table = build_training_table(
        objects, d.columns, kind == TargetKind::none ? "" : (kind == TargetKind::label ? "label" : "y"), kind);
    if (!table) std::abort();
    run.build_s = table_models_seconds_since(start);

    start = table_models_cpu_now();
    auto fit = fit_model(algorithm, params, *table, 0, seed, table_models_no_progress);
    if (!fit) std::abort();
    run.fit_s = table_models_seconds_since(start);
    benchmark::DoNotOptimize(fit->metrics);

    if (kind != TargetKind::none) {
        start = table_models_cpu_now();
        if (kind == TargetKind::number) {
            benchmark::DoNotOptimize(regression_scores(table->values, predict_numbers(fit->model, table->rows)));
        } else {
            benchmark::DoNotOptimize(classification_scores(table->labels, predict_labels(fit->model, table->rows)));
        }
        run.self_score_s = table_models_seconds_since(start);
    }

    // The holdout as a batch, the way a library's predict takes a table.
    start = table_models_cpu_now();
    if (kind == TargetKind::number) {
        run.holdout = regression_scores(d.holdout_values, predict_numbers(fit->model, d.holdout_rows))["r2"].get<double>();
    } else if (kind == TargetKind::label) {
        run.holdout =
            classification_scores(d.holdout_labels, predict_labels(fit->model, d.holdout_rows))["accuracy"].get<double>();
    } else {
        // Squared distances of the holdout rows to their nearest centroid, in standardised units.
        double inertia = 0;
        for (const ClusterAnswer& a : predict_clusters(std::get<Kmeans>(fit->model), d.holdout_rows))
            inertia += a.distance * a.distance;
        run.holdout = inertia;
    }
    run.predict_s = table_models_seconds_since(start);

    // And one row at a time through predict_fitted, each answer its JSON object, as the sandbox and scoring
    // read them; the figure must come out the same.
    start = table_models_cpu_now();
    double again = 0;
    if (kind == TargetKind::number) {
        std::vector<double> predicted;
        predicted.reserve(d.holdout_rows.size());
        for (const auto& r : d.holdout_rows) {
            const Json answer = predict_fitted(fit->model, r);
            predicted.push_back(answer.at("prediction").get<double>());
        }
        again = regression_scores(d.holdout_values, predicted)["r2"].get<double>();
    } else if (kind == TargetKind::label) {
        std::vector<std::string> predicted;
        predicted.reserve(d.holdout_rows.size());
        for (const auto& r : d.holdout_rows) {
            const Json answer = predict_fitted(fit->model, r);
            predicted.push_back(answer.at("prediction").get<std::string>());
        }
        again = classification_scores(d.holdout_labels, predicted)["accuracy"].get<double>();
    } else {
        for (const auto& r : d.holdout_rows) {
            const Json answer = predict_fitted(fit->model, r);
            const double dist = answer.at("distance").get<double>();
            again += dist * dist;
        }
    }
    run.answer_s = table_models_seconds_since(start);
    if (again != run.holdout) std::abort();
    return run;
}

double table_models_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void table_models_bench(benchmark::State& state, const char* algorithm, Json params, TargetKind kind, std::size_t rows,
                        int seeds) {
    const TableModelsData* d = table_models_data();
    if (!d) {
        state.SkipWithError("VUO_TABLE_MODELS_CSV is not set (bench/table_models.sh sets it)");
        return;
    }
    std::vector<TableModelsRun> runs;
    for (auto _ : state) {
        for (int seed = 1; seed <= seeds; ++seed) {
            runs.push_back(table_models_run(*d, algorithm, params, kind, rows, static_cast<std::uint64_t>(seed)));
        }
    }
    auto median_of = [&](double TableModelsRun::*field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        return table_models_median(v);
    };
    state.counters["build_s"] = median_of(&TableModelsRun::build_s);
    state.counters["fit_s"] = median_of(&TableModelsRun::fit_s);
    state.counters["self_score_s"] = median_of(&TableModelsRun::self_score_s);
    state.counters["predict_s"] = median_of(&TableModelsRun::predict_s);
    state.counters["predict_rows_per_s"] =
        static_cast<double>(d->holdout_rows.size()) / median_of(&TableModelsRun::predict_s);
    state.counters["answer_s"] = median_of(&TableModelsRun::answer_s);
    state.counters["holdout"] = median_of(&TableModelsRun::holdout);
}

void BM_TableModelsLinear(benchmark::State& state) {
    table_models_bench(state, "linear", {{"l2", 0.0}}, TargetKind::number, kTableModelsTrainRows, 1);
}
void BM_TableModelsLogistic(benchmark::State& state) {
    table_models_bench(state, "logistic", {{"learning_rate", 0.1}, {"epochs", 300}, {"l2", 0.0}}, TargetKind::label,
                       kTableModelsTrainRows, 1);
}
void BM_TableModelsKmeans(benchmark::State& state) {
    table_models_bench(state, "kmeans", {{"k", 8}, {"max_iter", 100}, {"standardize", true}}, TargetKind::none,
                       kTableModelsTrainRows, 5);
}
void BM_TableModelsNearest(benchmark::State& state) {
    table_models_bench(state, "nearest", {{"k", 5}}, TargetKind::label, kTableModelsNearestRows, 1);
}

}  // namespace

BENCHMARK(BM_TableModelsLinear)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TableModelsLogistic)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TableModelsKmeans)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TableModelsNearest)->Iterations(1)->Unit(benchmark::kSecond);
