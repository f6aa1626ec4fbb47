/*
 * Defines the resource for the assistant's notes, cleans and saves new ones, and reads a person's
 * notes back for later chats. Ownership comes from the signed-in user in the context: the create
 * hook writes it, and reading filters on it. Saving and reading both go through as_system, so that
 * filter is what keeps one person's notes from another.
 */
#include "modules/assistant/notes.h"

#include <iostream>

#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/text.h"

namespace vuo {

namespace {

constexpr std::size_t kNoteChars = 300;
constexpr std::uint64_t kNotesShown = 12;

// The C0 range, DEL and the C1 range. Tab and newline fall in here too, so clean_note_text has to
// test for white space first.
bool control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Resource register_agent_memories() {
    Resource r = new_resource(kNotesKind, "note", "Assistant notes");
    r = resource_group(std::move(r), "assistant");
    r = resource_help(std::move(r),
                      "What the assistant remembers about you between chats. Delete a note to make it forget.");
    r = owner_field(std::move(r), "user");
    r = resource_title_field(std::move(r), "text");
    r = resource_sort(std::move(r), "created_at", true);
    r = resource_fields(std::move(r), {
                                          field_help(listed(required(long_field("text"))), "The note."),
                                          field_help(read_only(ref_field("user", "users")), "Whose note it is."),
                                      });
    return on_before_create(std::move(r), set_note_owner);
}

Result<void> set_note_owner(const Context& ctx, NewDoc& doc) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    if (!doc.data.is_object()) doc.data = Json::object();
    // Overwrites any user sent with the note, so nobody can create one in another person's name.
    doc.data["user"] = *ctx.actor.user_id;
    return {};
}

// Collects words and joins them with single spaces, so " a\t\n b " becomes "a b". The length limit
// is applied last and counts the cleaned text.
std::string clean_note_text(std::string_view text) {
    std::string joined;
    std::string word;
    std::size_t pos = 0;
    auto flush = [&] {
        if (word.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
    };
    while (pos < text.size()) {
        const std::size_t at = pos;
        auto cp = next_code_point(text, pos);
        if (!cp) {
            // Steps exactly one byte past the start of the broken sequence, which guarantees
            // progress and lets the next valid character be read. Each such byte becomes one
            // U+FFFD.
            pos = at + 1;
            word += "\xEF\xBF\xBD";
            continue;
        }
        if (is_white_space(*cp)) {
            flush();
        } else if (!control(*cp)) {
            word.append(text.substr(at, pos - at));
        }
    }
    // The last word has no white space after it and would be lost without this.
    flush();
    return first_code_points(joined, kNoteChars);
}

Result<Json> save_memory_note(const Context& ctx, const std::string& text) {
    const std::string note = clean_note_text(text);
    // Checked after cleaning, so text made only of spaces or control characters is refused as
    // well.
    if (note.empty()) return invalid("Write the note first.");
    // No owner is passed here; set_note_owner, the hook run before creation, fills it in.
    auto made = create_doc(as_system(ctx), kNotesKind, Json{{"text", note}});
    if (!made) return made.error();
    Json out = Json::object();
    out["note"] = "Kept for later chats with this person.";
    out["saved"] = made->id;
    return out;
}

std::vector<std::string> approved_notes(const Context& ctx) {
    if (!ctx.actor.user_id) return {};
    ListQuery query;
    query.filters.push_back(ListFilter{"user", FilterOp::eq, Json(*ctx.actor.user_id)});
    query.sort = "created_at";
    query.desc = true;
    query.limit = kNotesShown;
    auto page = list_docs(as_system(ctx), kNotesKind, query);
    // A failed read is logged and gives an empty list, so the caller can carry on without notes.
    if (!page) {
        std::cerr << "could not read the assistant's notes: " << page.error().message << "\n";
        return {};
    }
    std::vector<std::string> out;
    for (const Document& doc : page->items) {
        auto it = doc.data.find("text");
        if (it != doc.data.end() && it->is_string()) out.push_back(it->get<std::string>());
    }
    return out;
}

}  // namespace vuo
