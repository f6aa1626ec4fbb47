#pragma once
// Answer compression: the coding a client accepts best, which answers are worth compressing, and the coders.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "surfaces/http/message.h"

namespace vuo {

enum class Coding : std::uint8_t { none, br, gzip, deflate };

const char* coding_name(Coding coding);

// The coding with the highest q in an accept-encoding value; ties go br, gzip, deflate; "*" stands for
// codings not named; q=0 refuses.
Coding choose_coding(std::string_view accept_encoding);

inline constexpr std::uint64_t kCompressAtLeast = 32;
inline constexpr std::uint64_t kCompressAtMost = 64ull << 20;

// False for short or huge bodies, already compressed media, event streams, gRPC, ranges and encoded answers.
bool worth_compressing(const HttpResponse& head, std::optional<std::uint64_t> known_length);

// Levels: bodies held in memory are worth more effort than files streamed from disk.
inline constexpr int kZlibMemoryLevel = 6;
inline constexpr int kBrotliMemoryLevel = 5;
inline constexpr int kZlibStreamLevel = 1;
inline constexpr int kBrotliStreamLevel = 1;
// A large JSON answer is made for one request and waited on: at this brotli level it packs several times
// quicker for a few percent more bytes. Files, which carry a validator and come again, keep the fuller level.
inline constexpr int kBrotliAnswerLevel = 3;
inline constexpr std::uint64_t kQuickAnswerFrom = 16 << 10;

// The level a body held in memory is packed at, by coding, kind and size.
int memory_level(Coding coding, const HttpResponse& head, std::uint64_t size);

// One body in pieces; "deflate" is the zlib format. Output may be empty for a piece.
class Compressor {
public:
    virtual ~Compressor() = default;
    virtual std::string push(std::string_view bytes) = 0;
    virtual std::string finish() = 0;
};

// Null for Coding::none, or when the coder cannot be set up.
std::unique_ptr<Compressor> make_compressor(Coding coding, bool streamed);
std::unique_ptr<Compressor> make_compressor_at(Coding coding, int level);

std::string compress_whole(Coding coding, std::string_view bytes);

// Adds accept-encoding to the answer's vary header.
void add_vary_accept_encoding(HttpResponse& response);

// Compresses an answer held in memory when the client accepts it and the answer is worth it.
void compress_answer(HttpResponse& response, Coding coding);

}  // namespace vuo
