#pragma once
// One top-level member of a stored JSON object, read straight from its text. A start hook that checks which
// of its seeded rows are there reads one member of every row of a kind; SQLite's json_extract builds a parse
// of the whole text for each row, which cost more than reading the rows.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kernel/db/database.h"

namespace vuo {

struct JsonMember {
    enum class Type : std::uint8_t { missing, null, boolean, integer, real, text, list, object };
    Type type = Type::missing;
    std::string_view raw;  // the value as stored; a text with its quotes
    // No escape in a text, no space between the parts of an object or a list: the raw form is then the
    // one json_extract writes out for it.
    bool plain = true;
};

// None when the text is not a well-formed object (strict grammar, nesting at most 64 deep) or when one of
// its top-level names is escaped or comes twice.
std::optional<JsonMember> find_top_level_member(std::string_view text, std::string_view name);
// Several members in one pass: `members[i]` for `names[i]` (at most 64). False where find_top_level_member
// would answer none.
bool find_top_level_members(std::string_view text, std::span<const std::string_view> names,
                            std::span<JsonMember> members);

// The member's value as json_extract(text, '$.<name>') gives it: NULL when the member is missing or null,
// the integer 1 or 0 for true or false, an integer, or a text. None when this reader does not answer for the
// text: anything it is not sure json_extract reads the same way (the text is not a plain well-formed object,
// the member is a real number, an object, a list or a text with escapes, the name comes twice), so the
// caller asks SQLite instead.
std::optional<SqlValue> top_level_member(std::string_view text, std::string_view name);

}  // namespace vuo
