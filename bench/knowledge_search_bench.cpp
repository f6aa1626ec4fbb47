// The knowledge search of one question over 20,000 passages beside the passage statement alone, and the
// cutting and storing of a 200,000-character document beside the same number of bare row inserts.
// With VUO_KNOWLEDGE_BENCH_DIR set, the store is also copied to bench.db there and the 50 questions of
// BM_SearchKnowledgeQuestions written to questions.txt, one a line (bench/knowledge_search.sh reads both).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"
#include "modules/assistant/knowledge.h"

using namespace vuo;

namespace {

// BM_SearchKnowledge indexes the list up to words[4000], so this must stay above 4000.
constexpr int kWords = 5000;
constexpr int kDocs = 2000;          // ten passages of about 800 characters each
constexpr int kParagraphs = 10;
constexpr int kQuestions = 50;

// The fixed seed gives the same list on every run, which keeps the ranks used below comparable.
// Repeats are not removed, so two ranks can hold the same spelling.
std::vector<std::string> word_list() {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> len(3, 9), letter(0, 25);
    std::vector<std::string> out;
    for (int i = 0; i < kWords; ++i) {
        std::string w;
        for (int n = len(gen); n > 0; --n) w += static_cast<char>('a' + letter(gen));
        out.push_back(w);
    }
    return out;
}

// Word i drawn with weight 1/(i+1).
struct Zipf {
    // Running totals of the weights: for n = 3 they are 1, 1.5 and 1.833. draw() picks a point
    // below the last total and takes the first entry not smaller than it, so 1.2 gives index 1. It
    // needs n of at least 1, because back() of an empty vector is undefined.
    std::vector<double> cumulative;
    explicit Zipf(int n) {
        double total = 0;
        for (int i = 0; i < n; ++i) cumulative.push_back(total += 1.0 / (i + 1));
    }
    int draw(std::mt19937& gen) const {
        std::uniform_real_distribution<double> u(0, cumulative.back());
        return static_cast<int>(std::lower_bound(cumulative.begin(), cumulative.end(), u(gen)) - cumulative.begin());
    }
};

std::string paragraph(std::mt19937& gen, const Zipf& zipf, const std::vector<std::string>& words) {
    std::string p;
    // The loop stops at the first word that reaches 780 characters. With words of 3 to 9 letters
    // the paragraph ends up 781 to 790 long, the full stop included.
    while (p.size() < 780) {
        if (!p.empty()) p += ' ';
        p += words[zipf.draw(gen)];
    }
    return p + ".";
}

// Five different words each, their ranks spread evenly on a log scale: common and rare words alike.
std::vector<std::string> questions(const std::vector<std::string>& words) {
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> u(0, std::log(static_cast<double>(kWords)));
    std::vector<std::string> out;
    for (int q = 0; q < kQuestions; ++q) {
        std::vector<int> ranks;
        while (ranks.size() < 5) {
            // exp(u) runs from 1 to 5000, so u = 4.0 gives 54.6, cut to 54, and rank 53. The min
            // only guards the top end against rounding.
            const int r = std::min(kWords - 1, static_cast<int>(std::exp(u(gen))) - 1);
            // A rank drawn twice is thrown away and drawn again, so the loop runs until five
            // distinct ranks are found.
            if (std::find(ranks.begin(), ranks.end(), r) == ranks.end()) ranks.push_back(r);
        }
        std::string text;
        for (int r : ranks) text += (text.empty() ? "" : " ") + words[r];
        out.push_back(text);
    }
    return out;
}

// The initializers depend on each other: owner needs kit and asked needs words. Members are
// initialized in the order of their declaration, so that order must not change.
struct Store {
    TestKit kit;
    Context owner;
    std::vector<std::string> words;
    std::vector<std::string> asked;
    Store() : kit(start_test_kit()), owner(kit_org_context(kit, "Bench")), words(word_list()), asked(questions(words)) {
        std::mt19937 gen(11);
        Zipf zipf(kWords);
        for (int d = 0; d < kDocs; ++d) {
            std::string text;
            for (int p = 0; p < kParagraphs; ++p) text += paragraph(gen, zipf, words) + "\n\n";
            auto made = create_doc(owner, kKnowledgeDocsKind, Json{{"title", "Doc " + std::to_string(d)}, {"text", text}});
            if (!made) std::abort();
        }
        if (const char* dir = std::getenv("VUO_KNOWLEDGE_BENCH_DIR")) {
            const std::filesystem::path out(dir);
            // VACUUM INTO refuses a target that already has content, so the copy of an earlier run
            // has to go first.
            std::filesystem::remove(out / "bench.db");
            if (!db_run_statement(*kit.engine->db, "VACUUM INTO ?1", {(out / "bench.db").string()})) std::abort();
            std::ofstream q(out / "questions.txt");
            for (const auto& line : asked) q << line << "\n";
            if (!q) std::abort();
        }
    }
};

// Built on the first call and shared by every benchmark here. They all call it before their timed
// loop, so the set-up stays out of the figures.
Store& store() {
    static Store s;
    return s;
}

void BM_SearchKnowledge(benchmark::State& state) {
    Store& s = store();
    // From common to rare: rank 3 has weight 1/4 and rank 4000 has 1/4001, so the first word is
    // drawn about a thousand times as often as the last.
    const std::string q = s.words[3] + " " + s.words[40] + " " + s.words[400] + " " + s.words[1200] + " " + s.words[4000];
    for (auto _ : state) {
        auto found = search_knowledge(s.owner, q, 4);
        if (!found) std::abort();
        benchmark::DoNotOptimize(found->size());
    }
}
BENCHMARK(BM_SearchKnowledge)->Unit(benchmark::kMillisecond);

// The 50 questions of the comparison script, limit 5 as the command's default; the time is per question.
void BM_SearchKnowledgeQuestions(benchmark::State& state) {
    Store& s = store();
    // One iteration asks all 50 questions, so the printed time divided by the questions counter is
    // the time of one.
    for (auto _ : state) {
        for (const auto& q : s.asked) {
            auto found = search_knowledge(s.owner, q, 5);
            if (!found) std::abort();
            benchmark::DoNotOptimize(found->size());
        }
    }
    state.counters["questions"] = kQuestions;
}
BENCHMARK(BM_SearchKnowledgeQuestions)->Unit(benchmark::kMillisecond);

void BM_ReadPassages(benchmark::State& state) {
    Store& s = store();
    for (auto _ : state) {
        auto rows = read_knowledge_passages(*s.kit.engine, *s.owner.actor.org_id, 0);
        // The read has to come back exactly full. A store made too small to fill it aborts here
        // instead of reporting a flattering time.
        if (!rows || rows->size() != kMostPassagesRead) std::abort();
        benchmark::DoNotOptimize(rows->size());
    }
}
BENCHMARK(BM_ReadPassages)->Unit(benchmark::kMillisecond);

// Each round adds 783 to 792 characters, so the text ends between 199,000 and 199,791 and the cut
// at 200,000 removes nothing. The seed is fixed, so both callers get the same text. Each call also
// adds a document to the shared store.
Document long_doc(Store& s) {
    std::mt19937 gen(13);
    Zipf zipf(kWords);
    std::string text;
    while (text.size() < 199000) text += paragraph(gen, zipf, s.words) + "\n\n";
    auto made = create_doc(s.owner, kKnowledgeDocsKind, Json{{"title", "Long"}, {"text", text.substr(0, 200000)}});
    if (!made) std::abort();
    return *made;
}

void BM_IndexKnowledgeDoc(benchmark::State& state) {
    Store& s = store();
    // Static, because the library may enter this function several times while it settles the
    // iteration count, and each long_doc call would add another document.
    static Document doc = long_doc(s);
    for (auto _ : state) {
        if (!index_knowledge_doc(s.owner, doc)) std::abort();
    }
}
BENCHMARK(BM_IndexKnowledgeDoc)->Unit(benchmark::kMillisecond);

void BM_InsertRowsAlone(benchmark::State& state) {
    Store& s = store();
    static Document doc = long_doc(s);
    // Cut once before the loop, so that only the row writes are timed.
    const auto passages = cut_knowledge_passages(doc.data["text"].get<std::string>());
    for (auto _ : state) {
        DbLock lock(*s.kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        // Clears the rows of the previous iteration in the same transaction, so the table does not
        // grow from one iteration to the next. The delete is part of the measured time.
        if (!run_locked(lock, "DELETE FROM docs WHERE kind = 'bench_rows'", {})) std::abort();
        for (std::size_t i = 0; i < passages.size(); ++i)
            if (!insert_doc_row_locked(lock, "bench_rows", doc.org,
                                       Json{{"doc", doc.id}, {"n", static_cast<std::int64_t>(i)}, {"text", passages[i]}},
                                       doc.created_by))
                std::abort();
        if (!tx.commit()) std::abort();
    }
}
BENCHMARK(BM_InsertRowsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
