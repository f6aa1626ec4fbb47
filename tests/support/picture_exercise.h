#pragma once
// Everything a caller may do with an uploaded picture, for the malformed-file tests and the fuzzer.
#include <optional>
#include <string>

#include "kernel/error.h"

namespace vuo::testing {

// Opens the picture, reads every block of every level and plane, then a preview and a statistics sample.
// Answers the first refusal, or none when all of it worked.
std::optional<Error> exercise_picture(const std::string& path);

// True when the refusal is one the user may see for a picture: a sentence of opening, coordinate systems
// or the TIFF reader with kind invalid, or not_found "the file's data is missing".
bool picture_refusal_known(const Error& error);

}  // namespace vuo::testing
