#pragma once
// The offline helper: answers simple questions from the catalogue, the person's own documents and the
// knowledge passages, with no language model, through the assistant's read tools.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/assistant/tools.h"

namespace vuo {

struct QuestionWord {
    std::string lower;
    std::string typed;
};

struct OfflineQuestion {
    std::vector<QuestionWord> words;
    std::string padded;  // " " + the lower forms joined by spaces + " "
};

struct OfflineAnswer {
    std::string text;
    std::vector<Json> steps;
    std::vector<Json> passages;
};

// Six lines of what the helper can do, no line feed at the end.
extern const char* const kOfflineCapabilities;

OfflineQuestion read_question(std::string_view question);
// Whole words only: `phrase` (lower case, words separated by single spaces) stands in the question.
bool has_phrase(const OfflineQuestion& q, std::string_view phrase);
// The resource the question names, the longest matching name winning; never one for system administrators.
const Resource* find_named_resource(const Registry& reg, const OfflineQuestion& q);
const Command* find_named_command(const Registry& reg, const OfflineQuestion& q);
bool is_help_request(const OfflineQuestion& q);
// Runs one read tool for the helper and keeps its step record on the answer.
ToolOutcome run_offline_tool(OfflineAnswer& answer, const Context& ctx, const std::string& tool, Json args);

// Never fails: a failed look-up becomes the answer's text.
OfflineAnswer offline_answer(const Context& ctx, const std::string& question);

}  // namespace vuo
