#pragma once
// How a stored file goes out: single byte ranges, what a browser may show itself, the file name headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "surfaces/http/message.h"

namespace vuo {

struct RangeOutcome {
    enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
    std::uint64_t start = 0;  // partial: both inclusive, start <= end < size
    std::uint64_t end = 0;
};

RangeOutcome parse_range(const std::optional<std::string>& value, std::uint64_t size);

// Pictures, plain text, PDF, video and sound, compared exactly (no parameters, letter case counts).
bool is_inline_type(std::string_view content_type);

std::string safe_file_name(std::string_view name);
std::string percent_encode(std::string_view bytes);
std::string content_disposition(std::string_view name, bool inline_flag);

// The status and headers of a file answer, and which bytes follow.
struct FileHead {
    HttpResponse head;  // no body; content-length is set
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// `range` is the request's Range header (none when absent).
FileHead file_answer_head(std::string_view name, std::string_view content_type, std::uint64_t size,
                          const std::optional<std::string>& range);

inline constexpr std::size_t kFileReadStep = 65536;

}  // namespace vuo
