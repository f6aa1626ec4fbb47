#pragma once
// Reading back the JSON text of stored feature rows. Pages of features are most of what a scan of a large
// source costs, and the general parser spends it on character-by-character lexing and `strtod`; the plain text
// our own writer gives (no escapes, compact numbers) is read here directly into the same values.
#include <optional>
#include <string_view>

#include "kernel/json.h"

namespace vuo {

// The value Json::parse gives for `text`, or none when Json::parse refuses it. Text the direct path does not
// take (escapes, numbers it cannot convert exactly, deep nesting, bytes outside valid UTF-8) goes to Json::parse.
std::optional<Json> parse_stored_json(std::string_view text);

// The direct path alone: none for any text it leaves to Json::parse. For tests.
std::optional<Json> parse_plain_json(std::string_view text);

// One number of such text at `at`, read as parse_plain_json reads it, `at` stepped past it; false (with `at`
// anywhere) when the number there is not one it takes.
bool read_plain_number(const char*& at, const char* end, Json& out);

}  // namespace vuo
