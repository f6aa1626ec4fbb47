// Knowledge documents on a real engine: how texts are cut into passages, which files are read, the word
// rule, the ranking of a small corpus, the command's limit and who finds what.
#include <gtest/gtest.h>

#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "modules/assistant/knowledge.h"

namespace vuo {
namespace knowledge_test {

// Tests knowledge documents from text to search result by calling the module directly. A stored
// document is cut into numbered passages, kept as records of their own that are replaced on update
// and removed on deletion; searches rank those passages for one organization. The helpers unwrap
// results, repeat text and read the passages straight from the database, so the tests can compare
// what is stored with a fresh cut. The last test lets two threads update one document at the same
// time.
Document must(Result<Document> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Document{};
}

// Repeats a whole string, not a byte, so letters of several bytes can be counted out as well.
std::string rep(std::size_t n, const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// (n, text) of a document's stored passages, in stored order.
std::vector<std::pair<std::int64_t, std::string>> stored_passages(const TestKit& kit, const std::string& doc) {
    // Reads the table itself, in order of insertion. The numbers come back next to the texts, so a
    // wrong number or a wrong order both show.
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT json_extract(data, '$.n'), json_extract(data, '$.text') FROM docs WHERE kind = "
                              "'knowledge_chunks' AND json_extract(data, '$.doc') = ?1 ORDER BY rowid",
                              {doc});
    EXPECT_TRUE(rows);
    std::vector<std::pair<std::int64_t, std::string>> out;
    if (rows)
        for (auto& r : *rows) out.emplace_back(std::get<std::int64_t>(r[0]), std::get<std::string>(r[1]));
    return out;
}

TEST(KnowledgeCutTest, TextsBecomePassagesOfAtMost800Characters) {
    std::string sentences;
    // The last blank is removed below, which leaves 30 x 33 - 1 = 989 characters. 24 sentences
    // fill 24 x 33 - 1 = 791 and the other six 6 x 33 - 1 = 197; the blank at the cut is dropped.
    for (int i = 0; i < 30; ++i) sentences += "Sentence number " + std::to_string(100 + i) + " is here, ok. ";  // 33 each
    sentences.pop_back();
    std::string crlf;
    // 29 characters a line with its CR LF. 27 lines without the last line end make 27 x 29 - 2 =
    // 781, and the remaining three 3 x 29 - 2 = 85.
    for (int i = 0; i < 30; ++i) crlf += "line " + std::to_string(1000 + i) + " of a windows file\r\n";
    // Paragraphs share a passage while they fit together with the blank line between them: 399 + 2
    // + 399 is exactly 800, but 399 + 2 + 400 is 801 and gives two. A run of 801 letters has no
    // good place to cut, so it is cut at 800. Blank text gives no passage at all.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> lengths;  // characters of each passage
    } cases[] = {
        {"399+399 share", rep(399, "a") + "\n\n" + rep(399, "b"), {800}},
        {"399+400 split", rep(399, "a") + "\n\n" + rep(400, "b"), {399, 400}},
        {"800 is one", rep(800, "x"), {800}},
        {"801 is cut", rep(801, "x"), {800, 1}},
        {"three line feeds", "first\n\n\nsecond", {13}},
        {"white space only", " \n\n \t \n", {}},
        {"2-byte letters count once", rep(800, "é"), {800}},
        {"sentences", sentences, {791, 197}},
        {"crlf lines", crlf, {781, 85}},
    };
    // Plain ASCII is cut byte by byte, anything else by code point: the twin of each text with some letters
    // written with accents must be cut at the same characters.
    auto accented = [](const std::string& text) {
        std::string out;
        for (char ch : text) {
            // Each replaced letter becomes one code point of two or three bytes, so the character
            // counts stay the same while the byte counts grow. Text that already has such letters
            // passes through unchanged.
            if (ch == 'a') out += "\xC3\xA1";
            else if (ch == 'b') out += "\xC6\x80";
            else if (ch == 'e') out += "\xC3\xA9";
            else if (ch == 'x') out += "\xE1\xBA\x8B";
            else out += ch;
        }
        return out;
    };
    for (const Case& c : cases) {
        auto got = cut_knowledge_passages(c.text);
        // An ASSERT, because the loops below use the positions of one list in the other.
        ASSERT_EQ(got.size(), c.lengths.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (c.lengths[i]) EXPECT_EQ(code_point_length(got[i]), c.lengths[i]) << c.name << " " << i;
            EXPECT_LE(code_point_length(got[i]), 800u) << c.name;
        }
        auto twin = cut_knowledge_passages(accented(c.text));
        ASSERT_EQ(twin.size(), got.size()) << c.name;
        // Accents put on before or after the cut must give the same passage, which fails if a cut
        // counts bytes or lands inside a letter.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(twin[i], accented(got[i])) << c.name << " " << i;
    }
    // Extra line feeds between paragraphs shrink to one blank line, 5 + 2 + 6 = 13 characters.
    EXPECT_EQ(cut_knowledge_passages("first\n\n\nsecond")[0], "first\n\nsecond");
    // A long paragraph of sentences is cut after a full stop; the next piece starts with a sentence.
    auto cut = cut_knowledge_passages(sentences);
    EXPECT_EQ(cut[0].back(), '.');
    EXPECT_EQ(cut[1].rfind("Sentence number", 0), 0u);
    // Lines ending in CR LF hold no paragraph break: the paragraph is cut at its line feeds.
    auto lines = cut_knowledge_passages(crlf);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "file");
    EXPECT_EQ(lines[1].rfind("line ", 0), 0u);
}

TEST(KnowledgeDocsTest, PassagesFollowTheStoredText) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Palms");
    Document two = must(create_doc(owner, "knowledge_docs", Json{{"title", "Two"}, {"text", rep(801, "x")}}));
    // A second document, to show that changes to the first leave its passage alone.
    Document other = must(create_doc(owner, "knowledge_docs", Json{{"title", "Other"}, {"text", "kept"}}));
    auto before = stored_passages(kit, two.id);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], std::make_pair(std::int64_t{0}, rep(800, "x")));
    EXPECT_EQ(before[1], std::make_pair(std::int64_t{1}, std::string("x")));

    auto ids = [&](const std::string& doc) {
        auto r = db_query_rows(*kit.engine->db,
                               "SELECT id FROM docs WHERE kind = 'knowledge_chunks' AND json_extract(data, '$.doc') = ?1",
                               {doc});
        std::vector<std::string> out;
        for (auto& row : *r) out.push_back(std::get<std::string>(row[0]));
        return out;
    };
    // Remembered before the update. A change of title alone still replaces the passages: same
    // numbers and texts, but new ids.
    const auto old_ids = ids(two.id);
    must(update_doc(owner, "knowledge_docs", two.id, Json{{"title", "Renamed"}}));
    EXPECT_EQ(stored_passages(kit, two.id), before);
    for (const std::string& id : ids(two.id)) EXPECT_EQ(std::count(old_ids.begin(), old_ids.end(), id), 0);

    // 200,000 characters are kept; one more is refused before anything is stored.
    must(update_doc(owner, "knowledge_docs", two.id, Json{{"text", rep(200000, "a")}}));
    auto too_long = update_doc(owner, "knowledge_docs", two.id, Json{{"text", rep(200001, "a")}});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message,
              "The text is too long (the limit is 200,000 characters). Split it into smaller documents.");
    // Still 250 after the refused update, so the earlier passages were not removed before the
    // length was checked.
    EXPECT_EQ(stored_passages(kit, two.id).size(), 250u);

    ASSERT_TRUE(delete_doc(owner, "knowledge_docs", two.id));
    EXPECT_TRUE(stored_passages(kit, two.id).empty());
    EXPECT_EQ(stored_passages(kit, other.id).size(), 1u);
    // Every re-cut and deletion finds the document's passages through their index, not by reading them all,
    // and every search reads the organisation's passages in stored order through theirs, without a sort.
    auto plan = [&](const std::string& sql, const SqlParams& params) {
        auto rows = db_query_rows(*kit.engine->db, "EXPLAIN QUERY PLAN " + sql, params);
        EXPECT_TRUE(rows);
        std::string steps;
        if (rows)
            for (const auto& row : *rows) steps += std::get<std::string>(row[3]) + "\n";
        return steps;
    };
    const std::string removal = plan(kRemovePassagesStatement, {two.id});
    EXPECT_NE(removal.find("USING INDEX idx_docs_passage_doc"), std::string::npos) << removal;
    const std::string reading = plan(kPassagesStatement, {*owner.actor.org_id, std::int64_t{20000}, std::int64_t{0}});
    EXPECT_NE(reading.find("USING INDEX idx_docs_passage_org"), std::string::npos) << reading;
    // SQLite names a TEMP B-TREE when it has to sort, so its absence shows that the index already
    // gives the order.
    EXPECT_EQ(reading.find("TEMP B-TREE"), std::string::npos) << reading;

    // Even an administrator cannot add a passage by hand, which keeps the passages equal to the
    // cut of their document.
    auto direct = create_doc(kit_admin_context(kit), "knowledge_chunks", Json{{"doc", other.id}, {"n", 5}, {"text", "x"}});
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().message.find("cannot be created this way"), std::string::npos);
}

TEST(KnowledgeDocsTest, ReadableFilesGiveTheirText) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Files");
    // Stores the bytes as an uploaded file and gives its id, to be named in a document's body.
    auto file = [&](const std::string& name, const std::string& mime, const std::string& bytes) {
        return must(store_file_bytes(owner, name, mime, bytes, "upload")).id;
    };
    // A file is read when its type is text or JSON, or when its name ends in a known way whatever
    // the letter case: notes.MD and e.csv pass with a general type. A broken byte is replaced and
    // does not refuse the file. The limit counts characters, so 200,000 letters of two bytes each
    // pass at 400,000 bytes. A text in the body goes before the file, unless it is empty.
    struct Case {
        const char* name;
        std::string file_name, mime, bytes;
        Json extra;
        std::string text;  // empty: refused with `error`
        std::string error;
    } cases[] = {
        {"upper-case .MD", "notes.MD", "application/octet-stream", "Palm notes\n", {}, "Palm notes\n", ""},
        {"any text type", "data.bin", "text/plain", "plain", {}, "plain", ""},
        {"json type", "x", "application/json", "{}", {}, "{}", ""},
        {"invalid bytes", "bad.txt", "text/plain", "ok \xff done", {}, "ok \xEF\xBF\xBD done", ""},
        {"pdf", "a.pdf", "application/pdf", "%PDF", {}, "", "This kind of file cannot be read yet. Paste its text instead."},
        {"given text wins", "a.pdf", "application/pdf", "%PDF", Json{{"text", "given"}}, "given", ""},
        {"empty text reads the file", "e.csv", "application/octet-stream", "a,b", Json{{"text", ""}}, "a,b", ""},
        {"too large to read", "big.txt", "text/plain", std::string(900000, 'a'), {},
         "", "The text is too long (the limit is 200,000 characters). Split it into smaller documents."},
        {"200,000 two-byte letters", "wide.txt", "text/plain", rep(200000, "é"), {}, rep(200000, "é"), ""},
    };
    for (const Case& c : cases) {
        Json body = {{"title", c.name}, {"file", file(c.file_name, c.mime, c.bytes)}};
        // Rows without extra fields hold null here, and update() throws on anything but an object.
        if (c.extra.is_object()) body.update(c.extra);
        auto made = create_doc(owner, "knowledge_docs", body);
        if (c.text.empty()) {
            ASSERT_FALSE(made) << c.name;
            EXPECT_EQ(made.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(made) << c.name << ": " << made.error().message;
        EXPECT_EQ(made->data["text"], c.text) << c.name;
    }
}

TEST(KnowledgeWordsTest, LettersAndNumbersOfTwoOrMore) {
    // The apostrophe and the hyphen split words, which leaves the "t" of Don't and the "e" of
    // E-MAIL as single letters to be dropped. Accented capitals are lowered too, and repeated
    // words are kept as often as they occur.
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"Don't E-MAIL", {"don", "mail"}},
        {"Café 2024 a b 7", {"café", "2024"}},
        {"PALM palm Palm", {"palm", "palm", "palm"}},
        {"ÉTÉ, naïve; x", {"été", "naïve"}},
        {"a b ? !", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(knowledge_words(c.text), c.words) << c.text;
}

// Calls the command's function directly, without the engine's argument checks in front of it.
Json search(const Context& ctx, const Json& args) {
    auto r = search_knowledge_command(ctx, args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
}

TEST(KnowledgeSearchTest, RanksByBm25InStoredOrderOnTies) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Corpus");
    Document palm = must(create_doc(owner, "knowledge_docs",
                                    Json{{"title", "Palm care"}, {"text", "Palm groves need water every week in summer."}}));
    must(create_doc(owner, "knowledge_docs", Json{{"title", "Trucks"}, {"text", "Trucks park near the depot at night."}}));
    Document mixed = must(
        create_doc(owner, "knowledge_docs", Json{{"title", "Mixed"}, {"text", "Water trucks serve the palm groves."}}));
    // N 3, average length 7; palm and water each in 2 passages: idf ln(1.6).
    Json found = search(owner, Json{{"q", "palm water WATER"}});
    Json want = Json::parse(R"({"passages": [
        {"doc": ")" + mixed.id + R"(", "score": 1.005, "text": "Water trucks serve the palm groves.", "title": "Mixed"},
        {"doc": ")" + palm.id + R"(", "score": 0.883, "text": "Palm groves need water every week in summer.",
         "title": "Palm care"}]})");
    EXPECT_EQ(found, want);

    // Equal scores come back in the order they were stored.
    Context other = kit_org_context(kit, "Ties");
    std::vector<std::string> ids;
    // The titles are out of alphabetical order on purpose, so a sort by title could not pass for
    // the stored order.
    for (const char* t : {"c", "a", "b"})
        ids.push_back(must(create_doc(other, "knowledge_docs", Json{{"title", t}, {"text", "same words here"}})).id);
    Json ties = search(other, Json{{"q", "words"}});
    ASSERT_EQ(ties["passages"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ties["passages"][i]["doc"], ids[i]);

    // The limit: whole numbers only, between 1 and 20, the same when the engine checks the arguments first.
    for (int i = 0; i < 25; ++i)
        must(create_doc(other, "knowledge_docs", Json{{"title", "more"}, {"text", "words " + std::to_string(i)}}));
    // Zero is raised to 1 and 50 lowered to 20, but -3 gives the default of 5 and is not raised to
    // 1. True, an array, text and numbers written as 7.0 or 1e1 also give 5.
    struct Limit {
        Json value;
        std::size_t most;
    } limits[] = {{0, 1},      {1, 1},      {7, 7},   {19, 19},   {20, 20},         {50, 20},
                  {-3, 5},     {2.5, 5},    {7.0, 5}, {"3", 5},   {Json::parse("1e1"), 5},
                  {true, 5},   {Json::array({3}), 5}, {nullptr, 5}};
    for (const Limit& l : limits) {
        Json args = {{"q", "words"}};
        // The null row stands for a search with no limit argument at all.
        if (!l.value.is_null()) args["limit"] = l.value;
        EXPECT_EQ(search(other, args)["passages"].size(), l.most) << l.value.dump();
        // The same arguments through the engine must neither be refused nor changed into another
        // limit, for instance 2.5 into 2.
        auto run = execute_command(other, "assistant.search_knowledge", args);
        ASSERT_TRUE(run) << l.value.dump() << ": " << run.error().message;
        EXPECT_EQ((*run)["passages"].size(), l.most) << l.value.dump();
    }

    Context admin = kit_admin_context(kit);
    EXPECT_EQ(search(owner, Json{{"q", "a b ? !"}}), Json::parse(R"({"passages": []})"));
    Context loose = admin;
    loose.actor.org_id.reset();
    // A question without words is answered with an empty list before the organization is asked
    // for; the next search has a word and is refused for the missing organization.
    EXPECT_EQ(search(loose, Json{{"q", "a"}}), Json::parse(R"({"passages": []})"));
    auto refused = search_knowledge_command(loose, Json{{"q", "palm"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "this needs an organization");
}

TEST(KnowledgeSearchTest, PassagesKeepTheSensitivityOfTheirFile) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    Context editor = kit_user_context(kit, {"editor"});
    Context viewer = kit_user_context(kit, {"viewer"});
    // Here the sensitivity is set while the file is stored, so the document made next already
    // finds the 3.
    Document file = must(store_file_bytes(owner, "secret.txt", "text/plain", "Hidden oasis coordinates", "upload",
                                          Json{{"sensitivity", 3}}));
    Document doc = must(create_doc(owner, "knowledge_docs", Json{{"title", "Secret"}, {"file", file.id}}));
    EXPECT_EQ(doc.data["sensitivity"], 3);
    EXPECT_EQ(search(editor, Json{{"q", "oasis"}})["passages"].size(), 1u);
    // The search leaves the passage out without an error, while reading the document by its id
    // fails.
    EXPECT_EQ(search(viewer, Json{{"q", "oasis"}}), Json::parse(R"({"passages": []})"));
    auto seen = get_doc(viewer, "knowledge_docs", doc.id);
    EXPECT_FALSE(seen);
}

TEST(KnowledgeDocsTest, ConcurrentUpdatesLeaveOneCut) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Race");
    Document doc = must(create_doc(owner, "knowledge_docs", Json{{"title", "Race"}, {"text", "start"}}));
    // The texts go through 3, 4 and 5 paragraphs of 300 letters. Two paragraphs fit a passage (602
    // characters), three do not (904), so the cuts have 2, 2 and 3 passages and leftovers of
    // another update show in the count or the letters. Each update is expected to succeed, even
    // when the other thread writes at the same moment.
    auto writer = [&](const std::string& word) {
        for (int i = 0; i < 50; ++i) {
            std::string text;
            for (int p = 0; p < 3 + (i % 3); ++p) text += rep(300, word) + "\n\n";
            EXPECT_TRUE(update_doc(owner, "knowledge_docs", doc.id, Json{{"text", text}}));
        }
    };
    std::thread a(writer, "a"), b(writer, "b");
    // Both threads use the kit and the document by reference, so they have to end before the
    // results are read and before those go away.
    a.join();
    b.join();
    auto stored = load_doc(*kit.engine, "knowledge_docs", doc.id);
    // Two checks in one: the load worked, and it found the document.
    ASSERT_TRUE(stored && *stored);
    // Either thread may have written last, so the expected passages are cut from the text that was
    // really kept. Each thread ends with i = 49, which is 3 + 49 % 3 = 4 paragraphs, or two
    // passages of 602 characters.
    auto fresh = cut_knowledge_passages((*stored)->data["text"].get<std::string>());
    auto passages = stored_passages(kit, doc.id);
    ASSERT_EQ(passages.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        // The numbers must run from 0 without gaps or repeats; two cuts mixed together would break
        // this.
        EXPECT_EQ(passages[i].first, static_cast<std::int64_t>(i));
        EXPECT_EQ(passages[i].second, fresh[i]);
    }
}

}  // namespace knowledge_test
}  // namespace vuo
