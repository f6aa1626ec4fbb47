#pragma once
// A list's answer written straight from the stored texts of its page, when they are as the JSON library
// writes them: parsing each document, copying it to redact it and writing it out again cost most of a list.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// What ops_list answers for the arguments: `text` is its compact JSON, byte for byte what writing `value`
// would give. When a stored text is in any other form (or the resource hides keys from some readers), `text`
// is none and `value` is the answer as list_page_json builds it.
struct ListAnswer {
    std::shared_ptr<const std::string> text;  // may be the very text the read connection keeps: never changed
    Json value;
};
Result<ListAnswer> list_answer(const Context& ctx, const std::string& resource,
                               const std::map<std::string, std::string>& args);

// list_answer's answer when it can be given without waiting for the database: its checks, then the text a
// read connection kept for the page (taken only if one is idle at once); none when the page must be read.
Result<std::optional<ListAnswer>> kept_list_answer(const Context& ctx, const std::string& resource,
                                                   const std::map<std::string, std::string>& args);

// The stored text of a value, when the JSON library reads it and writes it back byte for byte: compact,
// object members in strictly increasing order of their names (which have no escapes), strings and numbers
// in its own forms.
bool written_as_dumped(std::string_view text);

}  // namespace vuo
