/*
 * Respells a few option forms in one left-to-right pass over the arguments, so that a JSON body
 * gets an option of its own and a reversed sort stays attached to its option.
 */
#include "surfaces/cli/rewrite.h"

#include <string_view>

#include "kernel/text.h"

namespace vuo {

// Only the first character after the leading white space decides; the JSON itself is read later.
static bool starts_like_json(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        auto cp = next_code_point(text, pos);
        if (!cp) return false;
        if (is_white_space(*cp)) continue;
        // The byte at the start of this character is tested, because pos has already moved past
        // it.
        return text[at] == '[' || text[at] == '{';
    }
    return false;
}

std::vector<std::string> rewrite_arguments(const std::vector<std::string>& args) {
    static constexpr std::string_view json_eq = "--json=";
    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        bool has_next = i + 1 < args.size();
        // The program's own name is copied as it is.
        if (i == 0) {
            out.push_back(word);
            continue;
        }
        // The joined word uses up two arguments, hence the extra step of i: "--sort" and "-name"
        // become "--sort=-name".
        if (word == "--sort" && has_next && !args[i + 1].empty() && args[i + 1][0] == '-') {
            out.push_back("--sort=" + args[i + 1]);
            ++i;
            continue;
        }
        // Only the option is renamed; its value starts with white space or a bracket, so the next
        // round copies it unchanged.
        if (word == "--json" && has_next && starts_like_json(args[i + 1])) {
            out.push_back("--body-json");
            continue;
        }
        if (word.compare(0, json_eq.size(), json_eq) == 0 && starts_like_json(std::string_view(word).substr(json_eq.size()))) {
            out.push_back("--body-json=" + word.substr(json_eq.size()));
            continue;
        }
        out.push_back(word);
    }
    return out;
}

}  // namespace vuo
