#include <benchmark/benchmark.h>

#include "kernel/db/freed_memory.h"
#include "kernel/testkit/testkit.h"
#include "modules/register_modules.h"

int main(int argc, char** argv) {
    // Measured with the memory settings every `vuo` process runs with, also where no database is opened.
    vuo::keep_freed_memory();
    vuo::set_test_kit_modules(vuo::register_modules);
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
