#pragma once
// The pre-pass over the arguments before the grammar sees them.
#include <string>
#include <vector>

namespace vuo {

// "--json" followed by a word that starts (after white space) with "[" or "{" becomes "--body-json", and
// "--json=[...]" or "--json={...}" becomes "--body-json=..." with the value as it was. "--sort" followed by a
// word that begins with "-" is joined into one "--sort=-..." word, so a reversed sort is not read as an option.
// Nothing else changes; the words are taken to be valid UTF-8.
std::vector<std::string> rewrite_arguments(const std::vector<std::string>& args);

}  // namespace vuo
