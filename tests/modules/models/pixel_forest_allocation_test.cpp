// Prediction allocates nothing once its scratch is warm. Counting allocations replaces the global operator new
// and delete, so this file is a program of its own: in the suite's binary the replacement would reach every test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "modules/models/pixel_forest.h"
#include "tests/support/pixel_forest_fixture.h"

namespace {
thread_local bool pixel_forest_counting = false;
thread_local std::size_t pixel_forest_allocations = 0;

void* counted_allocation(std::size_t size) {
    if (pixel_forest_counting) ++pixel_forest_allocations;
    return std::malloc(size ? size : 1);
}
}  // namespace

// Every plain form is replaced, so that what one form allocates another may free (the C++ library frees
// nothrow and array allocations through the plain delete); the aligned forms keep the library's own pair.
void* operator new(std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vuo {
namespace {

using testing::pixel_forest_clouds;
using testing::pixel_forest_model;

TEST(PixelForest, EightThreadsShareOneModelAndPredictionAllocatesNothing) {
    auto t = pixel_forest_clouds(3000, 6, 5, 3);
    auto grown = grow_forest(t.views(), t.labels, 5, ForestSettings{20, 10, 1}, nullptr);
    ASSERT_TRUE(grown);
    const PixelModel model = pixel_forest_model(grown->forest);
    std::vector<std::uint32_t> expected(t.rows.size());
    std::vector<std::uint32_t> votes;
    for (std::size_t i = 0; i < t.rows.size(); ++i) expected[i] = predict_pixel_class(model, t.rows[i], votes);

    std::vector<std::vector<std::uint32_t>> answers(8, std::vector<std::uint32_t>(t.rows.size()));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            std::vector<std::uint32_t> own;
            for (std::size_t i = 0; i < t.rows.size(); ++i) answers[k][i] = predict_pixel_class(model, t.rows[i], own);
        });
    for (auto& th : threads) th.join();
    for (const auto& a : answers) EXPECT_EQ(a, expected);

    for (const PixelModel& m : {model, [] {
             PixelModel l;
             l.algorithm = "logistic";
             l.logistic = Logistic{{}, Scaler{{1, 2}, {3, 4}}, {"a", "b", "c"}, {{1, 2, 3}, {3, 2, 1}, {0, 0, 1}}};
             return l;
         }()}) {
        std::vector<std::uint32_t> fresh;
        (void)predict_pixel_class(m, t.rows[0], fresh);
        pixel_forest_allocations = 0;
        pixel_forest_counting = true;
        for (const auto& row : t.rows) (void)predict_pixel_class(m, row, fresh);
        pixel_forest_counting = false;
        EXPECT_EQ(pixel_forest_allocations, 0u) << m.algorithm;
    }
}

}  // namespace
}  // namespace vuo
