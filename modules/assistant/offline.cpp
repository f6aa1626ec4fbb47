/*
 * Answers a typed question without a language model by trying a fixed chain of steps until one of
 * them gives text. The question is first cut into words, kept both as typed and in lower case,
 * plus one space-padded string that the phrase tests search. A step returns nullopt to pass the
 * question on and text to end the chain, so a failed look-up ahead of the knowledge search ends it
 * too. Tool calls go through one helper that switches writes off and appends the step records to
 * the answer being built. The registry supplies the resource and command names that a question is
 * matched against.
 */
#include "modules/assistant/offline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "kernel/billing/billing.h"
#include "kernel/clock.h"
#include "kernel/document.h"
#include "kernel/engine/engine.h"
#include "kernel/json_members.h"
#include "kernel/text.h"

namespace vuo {

const char* const kOfflineCapabilities =
    "I can:\n"
    "- count and list your things, for example \"How many sources do I have?\" or \"Which jobs failed today?\"\n"
    "- explain what something is, for example \"What is a source?\"\n"
    "- find things by name, for example \"Find roads\"\n"
    "- show your credit balance, for example \"What is my balance?\"\n"
    "- summarize your jobs, for example \"How are my jobs doing?\"\n"
    "- answer from your knowledge documents.";

namespace {

// `status` is the value sent in the list filter and printed in the answer; `words` are the forms
// in a question that select it.
struct StatusWords {
    const char* status;
    std::vector<const char*> words;
};

// Row order decides when a question holds words of two states: "failed or queued jobs" gives
// failed, because the caller stops at the first row with a match. The words must be in lower case,
// since they are compared with the lowered question.
const std::array<StatusWords, 5>& job_status_words() {
    static const std::array<StatusWords, 5> rows = {{
        {"failed", {"failed", "failing", "failure", "failures", "errors"}},
        {"running", {"running", "active"}},
        {"queued", {"queued", "waiting", "pending"}},
        {"succeeded", {"succeeded", "successful", "done", "finished", "completed"}},
        {"cancelled", {"cancelled", "canceled"}},
    }};
    return rows;
}

constexpr std::array<const char*, 3> kCountPhrases = {"how many", "count", "number of"};
// "what are" is also a describe phrase, and describing is tried first. "What are sources" is
// therefore described, while "what are my sources" is passed on because of "my" and ends up as a
// list.
constexpr std::array<const char*, 8> kListPhrases = {"list", "show", "which", "display", "give me", "what are", "see", "all"};
constexpr std::array<const char*, 7> kDescribePhrases = {"what is", "what's", "what are", "describe",
                                                         "explain", "tell me about", "what does"};
// Decides only whether the help text opens with "Hello! ". The words that ask for help are a wider
// set in is_help_request: "thanks" gets the same text without the greeting.
constexpr std::array<const char*, 5> kGreetings = {"hi", "hey", "hola", "hello", "greetings"};
// Counted in code points, not bytes, so a cut never lands inside a character.
constexpr std::size_t kQuoteChars = 400;
// Tested against the first passage alone: 0.2 is quoted, 0.19 is not.
constexpr double kLeastQuotedScore = 0.2;

template <std::size_t N>
bool has_any(const OfflineQuestion& q, const std::array<const char*, N>& phrases) {
    for (const char* p : phrases)
        if (has_phrase(q, p)) return true;
    return false;
}

bool one_of_words(std::string_view word, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (word == w) return true;
    return false;
}

// Builds a Markdown link to a page of the app: label "Credits" and path "credits" give
// [Credits](#/credits).
std::string link(const std::string& label, const std::string& path) { return "[" + label + "](#/" + path + ")"; }

// The fallback replaces a member that cannot be read as text; an empty string that is present
// comes back empty.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
    const std::string* t = json_text_member(object, key);
    return t ? *t : fallback;
}

// The two texts every step gives for a failed look-up.
std::string lookup_failure(const Error& e, const std::string& label) {
    // Both kinds give the same words, so the reply does not reveal whether the thing exists.
    if (e.kind == ErrorKind::forbidden || e.kind == ErrorKind::not_found) return "You do not have access to " + label + ".";
    return "I could not look that up: " + e.message;
}

// A missing, non-whole or negative total counts as 0, so the callers can print the result and
// compare it without a further check.
std::int64_t total_of(const Json& result) {
    auto total = json_whole_member(result, "total");
    return total && *total >= 0 ? *total : 0;
}

// A sliding window of 86400 seconds back from now, not the start of the calendar day.
std::string day_ago() { return time_text(wall_now() - std::chrono::seconds(86400)); }

// Full Unicode lower-casing; plain ASCII, which most names are, lowers the same without the library.
std::string lower_text(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return unicode_lower(text);
    return ascii_lower(text);
}

// Explains a resource or command from its catalogue entry. A describe phrase alone is not enough:
// without a known name the question goes on to the later steps, and "my" marks it as being about
// the person's own data.
std::optional<std::string> describe_step(OfflineAnswer& answer, const Context& ctx, const OfflineQuestion& q) {
    if (!has_any(q, kDescribePhrases) || has_phrase(q, "my")) return std::nullopt;
    const Registry& reg = ctx.engine->registry;
    std::string name, registered_title;
    // Resources are tried before commands, so a word that names both is described as the resource.
    // The registered title is kept for the failure text and as the fallback heading.
    if (const Resource* r = find_named_resource(reg, q)) {
        name = r->name;
        registered_title = r->title;
    } else if (const Command* c = find_named_command(reg, q)) {
        name = c->name;
        registered_title = c->title;
    } else {
        return std::nullopt;
    }
    ToolOutcome out = run_offline_tool(answer, ctx, "vuo_describe", Json{{"name", name}});
    if (!out) return lookup_failure(out.error(), registered_title);
    const Json& result = *out;
    const std::string* type = json_text_member(result, "type");
    // The wording follows the type in the tool's result, not which of the two look-ups found the
    // name.
    const bool command = type && *type == "command";
    std::string text = "**" + text_or(result, "title", registered_title) + "** is a " + (command ? "command" : "resource") +
                       ". " + text_or(result, "help", "") + "\n";
    const Json* list = json_member(result, "fields");
    // An entry without "fields" is read through "args" instead; both are handled below as lists of
    // objects with a name and a help text.
    if (!list) list = json_member(result, "args");
    if (list && list->is_array()) {
        std::vector<const Json*> shown;
        for (const Json& item : *list) {
            const Json* ro = json_member(item, "readonly");
            // Tested before the limit, so a read-only member does not use up one of the six
            // places.
            if (ro && *ro == Json(true)) continue;
            if (shown.size() == 6) break;
            shown.push_back(&item);
        }
        if (!shown.empty()) {
            text += "\n";
            text += command ? "It takes:" : "Main fields:";
            text += "\n";
            for (const Json* item : shown) {
                text += "- **" + text_or(*item, "name", "") + "**";
                const std::string* help = json_text_member(*item, "help");
                if (help && !help->empty()) text += " (" + *help + ")";
                text += "\n";
            }
        }
    }
    return text;
}

// Takes the words after a search verb as the search text. "Please find me Main Road" has the verb
// at index 1, skips "me" and searches for "Main Road".
std::optional<std::string> search_step(OfflineAnswer& answer, const Context& ctx, const OfflineQuestion& q) {
    std::size_t at = q.words.size();
    // The verb must be among the first three words; further on, "find" is more likely part of a
    // sentence than an order.
    for (std::size_t i = 0; i < q.words.size() && i < 3; ++i) {
        if (one_of_words(q.words[i].lower, {"find", "search", "lookup"})) {
            at = i;
            break;
        }
    }
    // `at` still equal to the word count means that no verb was found. With no words at all, both
    // are 0 and the step passes as well.
    if (at == q.words.size()) return std::nullopt;
    std::size_t from = at + 1;
    while (from < q.words.size() && one_of_words(q.words[from].lower, {"me", "about", "for", "all"})) ++from;
    std::string words;
    for (std::size_t i = from; i < q.words.size(); ++i) {
        if (!words.empty()) words += " ";
        // The typed form is used, so the reply repeats the words in the person's own capitals.
        words += q.words[i].typed;
    }
    // A bare "find" or "search for" leaves nothing to look up, so later steps get their turn.
    if (words.empty()) return std::nullopt;
    ToolOutcome out = run_offline_tool(answer, ctx, "vuo_search", Json{{"q", words}, {"limit", 10}});
    if (!out) return lookup_failure(out.error(), "search");
    const Json* hits = json_member(*out, "hits");
    if (!hits || !hits->is_array() || hits->empty()) return "I found nothing for \"" + words + "\".";
    std::string text = "Here is what I found for \"" + words + "\":\n\n";
    for (const Json& hit : *hits) {
        const std::string id = text_or(hit, "id", "");
        const std::string resource = text_or(hit, "resource", "");
        // A hit without a title shows its id, and one without a kind shows its resource, so the
        // line keeps its shape.
        text += "- " + link(text_or(hit, "title", id), resource + "/" + id) + " (" + text_or(hit, "kind", resource) + ")\n";
    }
    return text;
}

// Any mention of credits or a balance as a whole word is enough; no question phrase is needed.
// Past that test the step always returns text, so the question goes no further.
std::optional<std::string> balance_step(OfflineAnswer& answer, const Context& ctx, const OfflineQuestion& q) {
    if (!has_phrase(q, "credits") && !has_phrase(q, "credit") && !has_phrase(q, "balance")) return std::nullopt;
    constexpr const char* kUnread = "I could not read the credit balance.";
    ToolOutcome out = run_offline_tool(answer, ctx, "vuo_command", Json{{"name", "credits.balance"}});
    double balance = 0;
    if (!out) {
        // Only not_found leads to reading the balance directly through org_credit_balance. Other
        // errors, a refusal among them, are reported as they are.
        if (out.error().kind != ErrorKind::not_found) return lookup_failure(out.error(), "credits");
        auto read = org_credit_balance(ctx);
        if (!read) return std::string(kUnread);
        balance = *read;
    } else {
        // The result may be an object with a numeric "balance" or a bare number. Anything else
        // gives the "could not read" text rather than a false 0.00.
        const Json* b = json_member(*out, "balance");
        if (b && b->is_number()) balance = b->get<double>();
        else if (out->is_number()) balance = out->get<double>();
        else return std::string(kUnread);
    }
    char figure[64];
    std::snprintf(figure, sizeof figure, "%.2f", balance);
    return "Your organization has **" + std::string(figure) + "** credits. " + link("Credits", "credits");
}

// Needs a resource name plus a count phrase, a list phrase or a job state. "Which jobs failed
// today?" gives resource jobs, status failed and a lower bound on finished_at, and is answered
// with a list.
std::optional<std::string> count_or_list_step(OfflineAnswer& answer, const Context& ctx, const OfflineQuestion& q) {
    const Resource* r = find_named_resource(ctx.engine->registry, q);
    if (!r) return std::nullopt;
    std::optional<std::string> status;
    // State words are looked for only with jobs; with another resource, "active" or "done" has no
    // effect on the filter.
    if (r->name == "jobs") {
        for (const StatusWords& row : job_status_words()) {
            for (const char* w : row.words)
                if (has_phrase(q, w)) {
                    status = row.status;
                    break;
                }
            if (status) break;
        }
    }
    // Counting wins when both kinds of phrase are present: "show how many sources" gives a number,
    // not a list.
    const bool counts = has_any(q, kCountPhrases);
    if (!counts && !has_any(q, kListPhrases) && !status) return std::nullopt;
    // Starts as an empty object, so the tool receives an object even when there is nothing to
    // filter on.
    Json filters = Json::object();
    if (status) {
        filters["status"] = *status;
        // The bound applies to a finish time, so it is left out for running and queued jobs, which
        // have not finished.
        if (has_phrase(q, "today") && *status != "running" && *status != "queued") filters["finished_at__gte"] = day_ago();
    }
    // A count reads only the total, so one row is enough; a list asks for ten.
    ToolOutcome out = run_offline_tool(answer, ctx, "vuo_list",
                                       Json{{"resource", r->name}, {"limit", counts ? 1 : 10}, {"filters", filters}});
    if (!out) return lookup_failure(out.error(), r->title);
    const std::int64_t total = total_of(*out);
    // The noun follows the total: 1 takes the singular, while 0 and 2 take the lowered title.
    const std::string noun = total == 1 ? r->singular : lower_text(r->title);
    const std::string phrase = status ? *status + " " + noun : noun;
    const std::string own = link(r->title, r->name);
    if (counts) return "There " + std::string(total == 1 ? "is" : "are") + " **" + std::to_string(total) + "** " + phrase +
                       ". " + own;
    const Json* items = json_member(*out, "items");
    if (!items || !items->is_array() || items->empty()) return "There are no " + phrase + ". " + own;
    std::string text = "Here are your " + phrase + " (" + std::to_string(total) + "):\n\n";
    for (const Json& item : *items) {
        const std::string id = text_or(item, "id", "");
        const std::string* label = json_text_member(item, r->title_field.c_str());
        // A missing or empty title member falls back to the id, so the link has visible text.
        text += "- " + link(label && !label->empty() ? *label : id, r->name + "/" + id);
        if (const std::string* st = json_text_member(item, "status")) text += " (" + *st + ")";
        text += "\n";
    }
    const std::int64_t shown = static_cast<std::int64_t>(items->size());
    // Compares the total with the rows received: 25 in total with 10 shown adds "There are 15
    // more".
    if (total > shown) text += "\nThere are " + std::to_string(total - shown) + " more. See " + own + ".";
    return text;
}

// Gives a small table for a question such as "How are my jobs doing?", which has no count, list or
// state word and so passes count_or_list_step. Both "job" and "jobs" are tested because has_phrase
// matches whole words.
std::optional<std::string> jobs_step(OfflineAnswer& answer, const Context& ctx, const OfflineQuestion& q) {
    if (!has_phrase(q, "job") && !has_phrase(q, "jobs")) return std::nullopt;
    struct Row {
        const char* label;
        Json filters;
    };
    const std::array<Row, 3> rows = {{
        {"Queued", Json{{"status", "queued"}}},
        {"Running", Json{{"status", "running"}}},
        {"Failed in the last day", Json{{"status", "failed"}, {"finished_at__gte", day_ago()}}},
    }};
    // The blank line, header row and dashes are what makes Markdown draw a table; the loop adds
    // one row for each filter.
    std::string text = "Here is what your jobs are doing:\n\n| Status | Jobs |\n| --- | --- |\n";
    for (const Row& row : rows) {
        ToolOutcome out =
            run_offline_tool(answer, ctx, "vuo_list", Json{{"resource", "jobs"}, {"limit", 1}, {"filters", row.filters}});
        // One failed look-up drops the partial table and answers with the failure alone, so no
        // figure is missing unnoticed.
        if (!out) return lookup_failure(out.error(), "Jobs");
        text += "| " + std::string(row.label) + " | " + std::to_string(total_of(*out)) + " |\n";
    }
    return text + "\nSee all in " + link("Jobs", "jobs") + ".";
}

// Searches with the question as typed. Unlike the earlier steps it returns nullopt on a failed
// look-up too, so the caller can still give its closing text. The step records are kept on the
// answer even then.
std::optional<std::string> knowledge_step(OfflineAnswer& answer, const Context& ctx, const std::string& question) {
    ToolOutcome out = run_offline_tool(
        answer, ctx, "vuo_command",
        Json{{"name", "assistant.search_knowledge"}, {"args", {{"q", question}, {"limit", 3}}}});
    if (!out) return std::nullopt;
    const Json* passages = json_member(*out, "passages");
    if (!passages || !passages->is_array() || passages->empty()) return std::nullopt;
    const Json& best = (*passages)[0];
    const Json* score = json_member(best, "score");
    // If the first passage has no usable score or too low a one, nothing is quoted and no passage
    // is attached.
    if (!score || !score->is_number() || score->get<double>() < kLeastQuotedScore) return std::nullopt;
    // The passages returned are all attached, although the text quotes just the first.
    for (const Json& p : *passages) answer.passages.push_back(p);
    std::string excerpt;
    for (char c : first_code_points(text_or(best, "text", ""), kQuoteChars)) {
        excerpt += c;
        // A Markdown quote needs its mark on each line: "a\nb" becomes "> a\n> b", the first mark
        // coming from the return below.
        if (c == '\n') excerpt += "> ";
    }
    return "From **" + text_or(best, "title", "a document") + "**:\n\n> " + excerpt;
}

// The text in lower case, in `buffer` only when lowering changes it.
std::string_view lowered(std::string_view text, std::string& buffer) {
    // Remembers whether an ASCII capital was seen. Without one the view of the original text is
    // returned and nothing is copied; a byte of 0x80 or more leaves the loop for the Unicode path.
    bool upper = false;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            buffer = unicode_lower(text);
            return buffer;
        }
        upper = upper || (c >= 'A' && c <= 'Z');
    }
    if (!upper) return text;
    buffer = ascii_lower(text);
    return buffer;
}

}  // namespace

OfflineQuestion read_question(std::string_view question) {
    OfflineQuestion q;
    std::size_t pos = 0;
    std::string piece;
    // Closes the word being gathered. "(jobs?)" becomes "jobs", while "what's" keeps its inner
    // apostrophe and can match the phrase of that spelling. A piece with no letter or digit, such
    // as "-", adds no word.
    auto finish = [&] {
        // The piece without the characters that are not letters or numbers at either end.
        std::size_t start = 0, end = piece.size();
        std::size_t p = 0;
        std::optional<std::size_t> first, last_end;
        while (p < piece.size()) {
            std::size_t here = p;
            auto cp = next_code_point(piece, p);
            if (!cp) break;
            if (alphanumeric(*cp)) {
                if (!first) first = here;
                // `p` has already moved past the character, so this is an end offset that includes
                // its last byte.
                last_end = p;
            }
        }
        if (first && last_end) {
            start = *first;
            end = *last_end;
            std::string typed = piece.substr(start, end - start);
            // Members in braces are initialised from left to right, so the lower form is made
            // before `typed` is moved away.
            q.words.push_back(QuestionWord{lower_text(typed), std::move(typed)});
        }
        piece.clear();
    };
    while (pos < question.size()) {
        std::size_t here = pos;
        auto cp = next_code_point(question, pos);
        if (!cp) {
            // A malformed byte is part of the word it stands in.
            pos = here + 1;
            piece += question[here];
            continue;
        }
        if (is_white_space(*cp)) {
            finish();
            continue;
        }
        piece.append(question.substr(here, pos - here));
    }
    // The last word has no white space after it and would be lost without this call.
    finish();
    // "How many sources?" gives " how many sources ". The outer spaces let has_phrase treat the
    // first and last words like those in the middle.
    q.padded = " ";
    for (std::size_t i = 0; i < q.words.size(); ++i) {
        if (i) q.padded += " ";
        q.padded += q.words[i].lower;
    }
    q.padded += " ";
    return q;
}

bool has_phrase(const OfflineQuestion& q, std::string_view phrase) {
    const std::string& padded = q.padded;
    if (phrase.empty()) return padded.find("  ") != std::string::npos;
    // A space on both sides, found without building the padded phrase: this runs for every name of the
    // catalogue on every question.
    for (std::size_t at = padded.find(phrase, 1); at != std::string::npos; at = padded.find(phrase, at + 1)) {
        const std::size_t end = at + phrase.size();
        if (padded[at - 1] == ' ' && end < padded.size() && padded[end] == ' ') return true;
    }
    return false;
}

// The score is the byte length of the longest form that matches: name, singular or title. A name
// "map_layers" is tried as "map layers" and scores 10, beating a resource "layers" with 6. The
// pointer returned leads into the registry.
const Resource* find_named_resource(const Registry& reg, const OfflineQuestion& q) {
    const Resource* best = nullptr;
    std::size_t best_score = 0;
    // Declared outside the loop so that their storage is reused. `singular` and `title` must be
    // separate buffers, because the views made from them are in use at the same time.
    std::string spaced, singular, title;
    for (const auto& [name, r] : reg.resources) {
        if (r.superadmin_only) continue;
        std::string_view name_words = name;
        if (name.find('_') != std::string::npos) {
            spaced = name;
            for (char& c : spaced)
                if (c == '_') c = ' ';
            name_words = spaced;
        }
        std::size_t score = 0;
        for (std::string_view candidate : {name_words, lowered(r.singular, singular), lowered(r.title, title)}) {
            if (!candidate.empty() && candidate.size() > score && has_phrase(q, candidate)) score = candidate.size();
        }
        // On equal scores the resource visited later wins.
        if (score > 0 && score >= best_score) {
            best = &r;
            best_score = score;
        }
    }
    return best;
}

// Returns the first command in registry order whose name or title stands in the question, with no
// preference for a longer match.
const Command* find_named_command(const Registry& reg, const OfflineQuestion& q) {
    for (const auto& [name, c] : reg.commands) {
        std::string name_buffer, title_buffer;
        const std::string_view lower_name = lowered(name, name_buffer);
        const std::string_view lower_title = lowered(c.title, title_buffer);
        if ((!lower_name.empty() && has_phrase(q, lower_name)) || (!lower_title.empty() && has_phrase(q, lower_title)))
            return &c;
    }
    return nullptr;
}

bool is_help_request(const OfflineQuestion& q) {
    if (q.words.empty()) return false;
    // Greetings and "help" count only in questions of up to four words, so a longer one that opens
    // with "hi" can still reach the knowledge search.
    if (q.words.size() <= 4) {
        const std::string& first = q.words.front().lower;
        if (one_of_words(first, {"hi", "hey", "hola", "hello", "greetings", "thank", "thanks"})) return true;
        if (has_phrase(q, "help")) return true;
    }
    return has_phrase(q, "what can you do") || has_phrase(q, "what do you do") || has_phrase(q, "who are you");
}

// Each call gets a fresh state with writes off in both settings. The step records are moved to the
// answer whether the call succeeded or not, so failed look-ups are on record too.
ToolOutcome run_offline_tool(OfflineAnswer& answer, const Context& ctx, const std::string& tool, Json args) {
    ToolRunState state;
    state.allow_writes = false;
    state.write_mode = WriteMode::none;
    ToolOutcome out = run_tool_call(ctx, tool, std::move(args), state);
    for (Json& step : state.steps) answer.steps.push_back(std::move(step));
    return out;
}

OfflineAnswer offline_answer(const Context& ctx, const std::string& question) {
    OfflineAnswer answer;
    const OfflineQuestion q = read_question(question);
    // The order matters: each step runs only while there is no text. Counting comes before the
    // jobs table, so "how many jobs failed" gets one number, and help comes before the knowledge
    // search, so a greeting runs no search.
    std::optional<std::string> text = describe_step(answer, ctx, q);
    if (!text) text = search_step(answer, ctx, q);
    if (!text) text = balance_step(answer, ctx, q);
    if (!text) text = count_or_list_step(answer, ctx, q);
    if (!text) text = jobs_step(answer, ctx, q);
    if (!text && is_help_request(q)) {
        // front() is valid here because is_help_request returns false for a question without
        // words.
        const bool greets = std::find(kGreetings.begin(), kGreetings.end(), q.words.front().lower) != kGreetings.end();
        text = std::string(greets ? "Hello! " : "") + "I am the Vuo Zurur assistant. " + kOfflineCapabilities;
    }
    if (!text) text = knowledge_step(answer, ctx, question);
    if (!text) text = std::string("I am not sure how to help with that yet. ") + kOfflineCapabilities;
    answer.text = std::move(*text);
    return answer;
}

}  // namespace vuo
