#pragma once
// Members of a feature's stored data text, cut from the text itself. SQLite's `->` renders the member it
// finds anew, which costs several times the read of the row; the pages of every feature of a large source
// take their members from here instead.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vuo {

// One member found in a stored text: its value as written there.
struct StoredMember {
    std::optional<std::string_view> text;  // none when the object has no such member
    bool spaced = false;                   // holds spaces outside its strings, which `->` leaves out
};

// For each name, the top-level member of the object `data` that `data -> '$.<name>'` reads: the first of
// that name, compared as written (escapes and all). `data` is a text SQLite has read as JSON (a page's own
// json_extract of it succeeded): only the ends of values are looked for, not their grammar. False, with `out`
// unspecified, when `data` is not one object or ends inside one; the caller then asks SQLite. `out` holds
// one entry per name.
bool find_stored_members(std::string_view data, std::span<const std::string_view> names,
                         std::span<StoredMember> out);

// Where the value of the first top-level member `name` of `data` begins, the member find_stored_members would
// find (the text before it read as that does); null when the text is not one object as far as it was read, or
// has no such member.
const char* stored_member_value(std::string_view data, std::string_view name);

// The text `->` gives for a member found: as written, without the spaces outside its strings.
std::optional<std::string> stored_member_text(const StoredMember& member);

}  // namespace vuo
