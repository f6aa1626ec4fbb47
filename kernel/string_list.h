#pragma once
// Texts read out of JSON: the text elements of a list (role names, permission patterns, token
// permissions and the like) and one text member of an argument object.
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/json.h"

namespace vuo {

// Texts in their order; every other element is skipped. A value that is not a list gives none.
std::vector<std::string> json_string_list(const Json& values);
// The same for one data field of a document; a missing field gives none.
std::vector<std::string> doc_str_list(const Document& doc, const std::string& name);

// The member when it is a text, else the empty text (also for a value that is not an object).
std::string arg_text(const Json& object, const char* name);

}  // namespace vuo
