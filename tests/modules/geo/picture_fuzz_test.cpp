// Mutants of small pictures, each read whole in a child process with bounded memory and time: every child
// ends normally with success or one of the user's sentences.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kernel/testkit/testkit.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/picture_exercise.h"

namespace vuo {
namespace {

using testing::FixtureSpec;

std::string fuzz_mutate(const std::string& in, std::mt19937& rng) {
    std::string b = in;
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    switch (rng() % 7) {
        case 0:  // bit flips
            for (int i = 0, k = 1 + int(rng() % 8); i < k; ++i) b[pick(b.size())] ^= char(1 << (rng() % 8));
            break;
        case 1:
        case 2: {  // bytes set to 0x00, 0xFF or 0x7F
            static const char values[] = {'\0', char(0xFF), char(0x7F)};
            for (int i = 0, k = 1 + int(rng() % 4); i < k; ++i) b[pick(b.size())] = values[rng() % 3];
            break;
        }
        case 3: {  // a 4-byte field set to 0x7FFFFFFF or past the end
            std::size_t at = pick(b.size() - 4) & ~std::size_t(1);
            std::uint32_t v = rng() % 2 ? 0x7FFFFFFFu : static_cast<std::uint32_t>(b.size() + rng() % 1000);
            testing::tiff_put32(b, at, v);
            break;
        }
        case 4:  // truncation
            b.resize(pick(b.size()));
            break;
        case 5: {  // a directory entry duplicated over its neighbour
            std::uint32_t ifd = testing::tiff_first_ifd(b);
            if (ifd + 2 < b.size()) {
                std::uint16_t n = testing::tiff_get16(b, ifd);
                if (n >= 2 && ifd + 2 + n * 12u <= b.size()) {
                    std::size_t i = pick(n - 1);
                    std::memcpy(&b[ifd + 2 + (i + 1) * 12], &b[ifd + 2 + i * 12], 12);
                }
            }
            break;
        }
        default: {  // a directory entry's count or value set wild
            std::uint32_t ifd = testing::tiff_first_ifd(b);
            if (ifd + 2 < b.size()) {
                std::uint16_t n = testing::tiff_get16(b, ifd);
                if (n >= 1 && ifd + 2 + n * 12u <= b.size())
                    testing::tiff_put32(b, ifd + 2 + pick(n) * 12 + 4 + 4 * (rng() % 2), static_cast<std::uint32_t>(rng()));
            }
            break;
        }
    }
    return b;
}

constexpr int kFuzzMutants = 500;
constexpr int kFuzzBatch = 50;

// One child reads a batch of mutants in turn, each with 10 s more CPU time than it had used, under 1 GiB of
// address space. It reports each mutant before reading it, so a crash names the mutant that caused it.
[[noreturn]] void fuzz_child(const std::vector<std::string>& paths, int fd) {
    rlim_t limit = 1ull << 30;
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer reserves terabytes of shadow at start and maps its own records as it goes: the
    // gibibyte comes on top of what the process holds.
    rlim_t held_pages = 0;
    std::ifstream("/proc/self/statm") >> held_pages;
    limit += held_pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
#endif
    rlimit as{limit, limit};
    setrlimit(RLIMIT_AS, &as);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        rusage used{};
        getrusage(RUSAGE_SELF, &used);
        rlimit cpu{static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 11), RLIM_INFINITY};
        setrlimit(RLIMIT_CPU, &cpu);
        std::string line = "M" + std::to_string(i) + "\n";
        (void)!write(fd, line.data(), line.size());
        auto err = testing::exercise_picture(paths[i]);
        std::string result = !err ? "ok\n" : testing::picture_refusal_known(*err) ? "known\n"
                             : "unknown " + std::to_string(static_cast<int>(err->kind)) + " " + err->message + "\n";
        (void)!write(fd, result.data(), result.size());
    }
    _exit(0);
}

TEST(PictureFuzz, MutantsEndInSuccessOrAKnownSentence) {
    auto dir = make_temp_folder("vuo-picture-fuzz-");
    std::vector<std::pair<std::string, FixtureSpec>> seeds;
    FixtureSpec s;
    s.width = 100, s.height = 70, s.tile_width = s.tile_height = 32, s.compression = 8, s.predictor = 2;
    seeds.push_back({"tiled deflate", s});
    s = {}, s.width = 90, s.height = 50, s.tiled = false, s.compression = 5, s.bits = 16;
    seeds.push_back({"lzw strips", s});
    s = {}, s.width = 40, s.height = 40, s.bands = 3, s.planar = true, s.tile_width = s.tile_height = 16;
    seeds.push_back({"planar", s});
    s = {}, s.width = 60, s.height = 60, s.big_tiff = true, s.tile_width = s.tile_height = 32;
    seeds.push_back({"bigtiff", s});
    s = {}, s.width = 60, s.height = 60, s.big_endian = true, s.bits = 16, s.tiled = false;
    seeds.push_back({"big-endian", s});
    s = {}, s.width = 128, s.height = 96, s.tile_width = s.tile_height = 32;
    s.images = {{64, 48, 1u, {}}, {32, 24, 1u, {}}};
    seeds.push_back({"levels", s});
    s = {}, s.width = 32, s.height = 32, s.date_time = "2019:07:14 09:30:00";
    s.gdal_metadata = "<GDALMetadata><Item name=\"PROVIDER\">Acme</Item><Item name=\"SENSOR_TYPE\">optical</Item></GDALMetadata>";
    seeds.push_back({"notes", s});
    s = {}, s.width = 50, s.height = 50, s.bits = 32, s.format = 3, s.nodata = "-9999", s.tile_width = s.tile_height = 16;
    seeds.push_back({"f32 nodata", s});

    std::mt19937 rng(20261216);
    int known = 0, ok = 0;
    for (const auto& [name, spec] : seeds) {
        std::string seed_path = (dir / (std::string("seed.tif"))).string();
        testing::write_geotiff(seed_path, spec);
        std::string bytes = testing::read_file_bytes(seed_path);
        for (int first = 0; first < kFuzzMutants; first += kFuzzBatch) {
            std::vector<std::string> paths;
            for (int m = first; m < first + kFuzzBatch; ++m) {
                paths.push_back((dir / ("m" + std::to_string(m) + ".tif")).string());
                testing::write_file_bytes(paths.back(), fuzz_mutate(bytes, rng));
            }
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                fuzz_child(paths, fds[1]);
            }
            close(fds[1]);
            std::string out;
            char buf[4096];
            for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(got));
            close(fds[0]);
            int status = 0;
            waitpid(pid, &status, 0);
            std::istringstream lines(out);
            std::string line, last_mutant = "0";
            bool answered = true;
            while (std::getline(lines, line)) {
                answered = line[0] != 'M';
                if (line[0] == 'M') last_mutant = line.substr(1);
                else if (line == "ok") ++ok;
                else if (line == "known") ++known;
                else ADD_FAILURE() << name << " seed 20261216 mutant " << first + std::stoi(last_mutant) << ": " << line;
            }
            ASSERT_TRUE(WIFEXITED(status)) << name << " seed 20261216 mutant " << first + std::stoi(last_mutant)
                                           << " ended by signal " << WTERMSIG(status);
            // A child that exits early (a sanitizer's report, an exception) leaves its mutant without an answer.
            ASSERT_TRUE(answered && WEXITSTATUS(status) == 0)
                << name << " seed 20261216 mutant " << first + std::stoi(last_mutant) << " ended with status "
                << WEXITSTATUS(status);
            for (const auto& p : paths) std::filesystem::remove(p);
        }
    }
    EXPECT_GT(known, 0);
    EXPECT_GT(ok, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuo
