// libFuzzer entry over the picture reader: every input is read as a whole upload would be. Built only with
// -DVUO_FUZZ=ON and clang; not part of the test suite.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/picture_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/vuo-picture-fuzz-" + std::to_string(::getpid()) + ".tif";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    auto err = vuo::testing::exercise_picture(path);
    // A refusal outside the user's sentences is a finding.
    if (err && !vuo::testing::picture_refusal_known(*err)) std::abort();
    return 0;
}
