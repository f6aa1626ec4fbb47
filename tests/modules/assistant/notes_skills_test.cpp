// The assistant's notes and skills on a real engine: cleaning and reading notes, the built-in skills kept
// current, the skill chosen for a question, loading and proposing skills.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "modules/assistant/notes.h"
#include "modules/assistant/skills.h"

namespace vuo {
namespace notes_skills_test {

// Checks how the assistant keeps a person's notes and how its skills are seeded, matched, loaded
// and proposed. Notes go in through save_memory_note and are read back as documents or through
// approved_notes; the built-in skills are already there when a kit starts, and seed_builtin_skills
// brings them up to date again. Tests that need an engine start their own kit, so no documents
// pass between them. Inside a test the order counts, since later checks rest on what was saved
// earlier.
TEST(AssistantNotesTest, SavedNotesAreOneCleanLine) {
    TestKit kit = start_test_kit();
    Context person = kit_user_context(kit, {"editor"});
    // An empty kept means the note must be refused. The control character \x07 vanishes without
    // leaving a space, which gives "ab". \xC2\x85 is the next-line control character in UTF-8;
    // with nothing but blanks and another control character after it, no text is left to save.
    struct Case {
        std::string given, kept;
    } cases[] = {
        {"  a   b\tc\n", "a b c"},
        {std::string(1000, 'x'), std::string(300, 'x')},
        {"a\x07" "b", "ab"},
        {"\xC2\x85 \t\x01\n", ""},
    };
    for (const Case& c : cases) {
        auto saved = save_memory_note(person, c.given);
        if (c.kept.empty()) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message, "Write the note first.");
            // A refused note has no document to load, so the rest of the loop body does not apply.
            continue;
        }
        ASSERT_TRUE(saved) << saved.error().message;
        // Just the two keys "saved" and "note" are given back.
        EXPECT_EQ(saved->size(), 2u);
        EXPECT_EQ((*saved)["note"], "Kept for later chats with this person.");
        auto doc = load_doc(*kit.engine, "agent_memories", (*saved)["saved"].get<std::string>());
        ASSERT_TRUE(doc && *doc);
        EXPECT_EQ((*doc)->data["text"], c.kept);
        EXPECT_EQ((*doc)->data["user"], *person.actor.user_id);
    }
    // 300 letters of a non-Latin script stay 300 characters.
    std::string greek;
    // λ takes two bytes in UTF-8, so this is 800 bytes. The cut has to count characters: 300 of
    // them are 600 bytes, while a cut at 300 bytes would keep 150.
    for (int i = 0; i < 400; ++i) greek += "λ";
    auto wide = save_memory_note(person, greek);
    ASSERT_TRUE(wide);
    auto doc = load_doc(*kit.engine, "agent_memories", (*wide)["saved"].get<std::string>());
    EXPECT_EQ(code_point_length((*doc)->data["text"].get<std::string>()), 300u);
}

TEST(AssistantNotesTest, ThePersonsTwelveNewestAreRead) {
    TestKit kit = start_test_kit();
    Context person = kit_user_context(kit, {"editor"});
    Context other = kit_user_context(kit, {"owner"});
    EXPECT_TRUE(approved_notes(person).empty());
    // Three more than are read back, so the oldest have to drop out.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(save_memory_note(person, "note " + std::to_string(i)));
    ASSERT_TRUE(save_memory_note(other, "not yours"));
    auto notes = approved_notes(person);
    ASSERT_EQ(notes.size(), 12u);
    // Newest first: notes[0] is "note 14" and notes[11] is "note 3", while notes 0 to 2 are left
    // out.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(notes[i], "note " + std::to_string(14 - i));
    EXPECT_EQ(approved_notes(other), std::vector<std::string>{"not yours"});

    // The owner is set by the hook; giving one is refused by the read-only check.
    auto given = create_doc(person, "agent_memories", Json{{"text", "x"}, {"user", *other.actor.user_id}});
    ASSERT_FALSE(given);
    EXPECT_NE(given.error().message.find("read-only"), std::string::npos);
    // The system context gets past the read-only check, yet the hook still writes the acting
    // person over the user that was given.
    auto by_system =
        create_doc(as_system(person), "agent_memories", Json{{"text", "x"}, {"user", *other.actor.user_id}});
    ASSERT_TRUE(by_system) << by_system.error().message;
    EXPECT_EQ(by_system->data["user"], *person.actor.user_id);
}

// Reads the table directly and gives the names in the order they were seeded. Rows made at the
// same moment share created_at, so rowid settles their order.
std::vector<std::string> builtin_names(const TestKit& kit) {
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT json_extract(data, '$.name') FROM docs WHERE kind = 'agent_skills' AND org IS NULL "
                              "AND json_extract(data, '$.builtin') = 1 ORDER BY created_at, rowid",
                              {});
    std::vector<std::string> out;
    for (auto& r : *rows) out.push_back(std::get<std::string>(r[0]));
    return out;
}

TEST(AssistantSkillsTest, BuiltinSkillsStayCurrentAcrossOpens) {
    TestKit kit = start_test_kit();
    const std::vector<std::string> table = {"circles-on-map",      "find-objects",      "find-areas",
                                            "train-picture-model", "mark-for-training", "check-health"};
    // Compares the order as well as the names.
    EXPECT_EQ(builtin_names(kit), table);
    // Holds the steps text to one shape: no closing line break, then numbered lines counting up
    // from 1 after the opening lines.
    for (const BuiltinSkill& s : builtin_skills()) {
        const std::string steps = s.steps;
        EXPECT_NE(steps.back(), '\n') << s.name;
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t at; (at = steps.find('\n', from)) != std::string::npos; from = at + 1)
            lines.push_back(steps.substr(from, at - from));
        // The loop takes the lines that end in a line break; the last one has none and is added
        // here.
        lines.push_back(steps.substr(from));
        // circles-on-map opens with two lines before its numbers, the others with one. With two,
        // lines[2] must begin with "1. " and lines[3] with "2. ".
        const std::size_t intro = std::string(s.name) == "circles-on-map" ? 2 : 1;
        for (std::size_t i = intro; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(std::to_string(i - intro + 1) + ". ", 0), 0u) << s.name << ": " << lines[i];
    }
    // A limit of 5 lets a second copy show up, where a limit of 1 would hide it.
    auto check = find_docs_by_field(*kit.engine, "agent_skills", "name", Json("check-health"), 5);
    ASSERT_TRUE(check && check->size() == 1);
    const Document health = check->front();
    // Changes one field that seeding owns and one that it must leave alone: the body comes back,
    // and the status stays "off".
    ASSERT_TRUE(update_doc(kit_system_context(kit), "agent_skills", health.id, Json{{"body", "x"}, {"status", "off"}}));
    ASSERT_TRUE(seed_builtin_skills(kit_system_context(kit)));
    auto again = load_doc(*kit.engine, "agent_skills", health.id);
    // check-health is the last built-in skill, hence back().
    EXPECT_EQ((*again)->data["body"], builtin_skills().back().steps);
    EXPECT_EQ((*again)->data["status"], "off");
    EXPECT_EQ(builtin_names(kit), table);

    auto refused = delete_doc(kit_admin_context(kit), "agent_skills", health.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Built-in skills cannot be deleted. Turn it off instead.");
    // Neither false nor the string "true" marks a skill as built in, so the hook lets both go. The
    // document is made in memory because the hook is called directly.
    for (const Json& flag : {Json(false), Json("true")}) {
        Document doc;
        doc.data = {{"builtin", flag}};
        EXPECT_TRUE(refuse_builtin_skill_delete(kit_system_context(kit), doc)) << flag.dump();
    }
}

TEST(AssistantSkillsTest, NamesSlugsAndWords) {
    std::vector<Document> docs(4);
    docs[0].id = "1", docs[0].data = {{"name", "b"}};
    docs[1].id = "2", docs[1].data = {{"name", "a"}};
    // A document without a name sorts as if its name were empty, ahead of "a". "ab" comes after
    // "a" and before "b", so the ids end as 3, 2, 4, 1.
    docs[2].id = "3", docs[2].data = Json::object();
    docs[3].id = "4", docs[3].data = {{"name", "ab"}};
    sort_docs_by_name(docs);
    std::vector<std::string> order;
    for (const Document& d : docs) order.push_back(d.id);
    EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "4", "1"}));

    // Starts with "x" to show that the function appends and does not clear the string. The two
    // bytes of é become one dash, capitals stay, and the dash for the closing mark is kept.
    std::string out = "x";
    dash_non_alnum("Données 2025!", out);
    EXPECT_EQ(out, "xDonn-es-2025-");
    // Words are lower-cased and lose one closing s, so "class" becomes "clas"; "Put" and "the" are
    // left out.
    EXPECT_EQ(text_words("Put circles around the Trees, class maps"),
              (std::vector<std::string>{"circle", "around", "tree", "clas", "map"}));
}

TEST(AssistantSkillsTest, TheModelLoadsFitsAndProposesSkills) {
    TestKit kit = start_test_kit();
    Context person = kit_org_context(kit, "Skills");
    Context elsewhere = kit_org_context(kit, "Elsewhere");

    // Blanks around the name are ignored, but capitals are not: "Circles-On-Map" is not found
    // below.
    auto loaded = load_skill_steps(person, " circles-on-map ");
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["name"], "circles-on-map");
    EXPECT_EQ((*loaded)["steps"], builtin_skills().front().steps);
    auto missing = load_skill_steps(person, "Circles-On-Map");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(missing.error().message,
              "There is no skill called \"Circles-On-Map\". The skills are: check-health, circles-on-map, find-areas, "
              "find-objects, mark-for-training, train-picture-model.");

    // The list is in name order while builtin_skills() has an order of its own, so each name is
    // looked up in turn to build the expected text.
    std::string list;
    for (const char* n : {"check-health", "circles-on-map", "find-areas", "find-objects", "mark-for-training",
                          "train-picture-model"})
        for (const BuiltinSkill& s : builtin_skills())
            if (std::string(s.name) == n) list += "- " + std::string(n) + ": " + s.description + "\n";
    EXPECT_EQ(skills_list_text(person), list);

    struct Fit {
        const char* question;
        // "map of the sea" shares a word with the name circles-on-map and still fits nothing, so
        // one such word is not enough.
        const char* skill;  // null: none fits
    } fits[] = {
        {"put circles around the palm trees on a map", "circles-on-map"},
        {"find trucks", "find-objects"},
        {"train a model for water", "train-picture-model"},
        {"map of the sea", nullptr},
    };
    for (const Fit& f : fits) {
        auto got = find_fitting_skill(person, f.question);
        if (!f.skill) {
            EXPECT_FALSE(got) << f.question;
        } else {
            ASSERT_TRUE(got) << f.question;
            EXPECT_EQ(got->data["name"], f.skill) << f.question;
        }
    }

    // The name is turned into a slug: lower case, dashes between words, and none left at the ends,
    // unlike the bare dash_non_alnum above.
    auto proposed = propose_skill(person, " Circles on the Map! ", "Circles.", "1. Do it.");
    ASSERT_TRUE(proposed) << proposed.error().message;
    EXPECT_EQ((*proposed)["name"], "circles-on-the-map");
    EXPECT_EQ((*proposed)["note"], "Saved for an administrator to look at. It is not used until they turn it on.");
    auto stored = load_doc(*kit.engine, "agent_skills", (*proposed)["proposed"].get<std::string>());
    EXPECT_EQ((*stored)->data["status"], "proposed");
    EXPECT_EQ((*stored)->org, person.actor.org_id);
    // A proposed skill is neither listed nor loaded.
    EXPECT_FALSE(load_skill_steps(person, "circles-on-the-map"));
    // Names must be unique within an organization, so another one may propose the same name.
    EXPECT_TRUE(propose_skill(elsewhere, "circles on the map", "Circles.", "1. Do it."));

    // Names are compared as slugs: the first case collides with the proposal saved above, the
    // second with a built-in skill. "?!" leaves an empty slug, and a description of one blank
    // counts as missing. The lengths 201 and 4001 are each refused on their own, with the other
    // fields kept valid.
    struct Bad {
        std::string name, description, steps, message;
    } bad[] = {
        {"Circles on the Map", "d", "s", "There is already a skill called \"circles-on-the-map\". Pick another name."},
        {"check health", "d", "s", "There is already a skill called \"check-health\". Pick another name."},
        {"new", std::string(201, 'd'), "s",
         "Keep a skill short: one line to describe it, and its steps under 4,000 characters."},
        {"new", "d", std::string(4001, 's'),
         "Keep a skill short: one line to describe it, and its steps under 4,000 characters."},
        {"?!", "d", "s", "A skill needs a name, a one-line description and its steps."},
        {"new", " ", "s", "A skill needs a name, a one-line description and its steps."},
    };
    for (const Bad& b : bad) {
        auto r = propose_skill(person, b.name, b.description, b.steps);
        ASSERT_FALSE(r) << b.name;
        EXPECT_EQ(r.error().message, b.message) << b.name;
    }
    auto accented = propose_skill(person, "Café Olé", "d", "s");
    ASSERT_TRUE(accented);
    // The é and the blank after it merge into one dash, and the dash for the last é is dropped.
    EXPECT_EQ((*accented)["name"], "caf-ol");
}

}  // namespace notes_skills_test
}  // namespace vuo
