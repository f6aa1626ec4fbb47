/*
 * Keeps the text of knowledge documents as short passages and finds those that best match a
 * question, using the BM25 ranking formula. Before a save, hooks fill in the text from an attached
 * file; after it, the text is cut and the document's stored passages are replaced in one
 * transaction. A search reads the passages of one organization, counts words on the spot and ranks
 * them. Since no word counts are stored, a change to the word splitting works at once, while a
 * change to the cutting reaches a document when it is next saved.
 */
#include "modules/assistant/knowledge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/text.h"

namespace vuo {

namespace {

constexpr std::size_t kMostChars = 200000;
// A text of 200,000 characters has at most four bytes each: a larger file is refused unread.
constexpr std::int64_t kMostFileBytes = 800000;
// Upper limit of a passage in characters, not bytes, with the blank lines between joined
// paragraphs counted in.
constexpr std::size_t kPassageChars = 800;
// Limits what repeating a word can add. In a passage of average length one occurrence weighs 1,
// and however many there are, the weight stays below 2.5 (kK1 + 1).
constexpr double kK1 = 1.5;
// How strongly length counts: at 0 it would not matter, at 1 it would count in full. A passage
// twice the average length gets the factor 0.25 + 0.75 * 2 = 1.75.
constexpr double kB = 0.75;
const char* const kTooLong =
    "The text is too long (the limit is 200,000 characters). Split it into smaller documents.";

// Each byte that does not start a valid character becomes one U+FFFD. Setting pos to at + 1 also
// makes sure that the loop moves on after a bad byte.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        auto cp = next_code_point(text, pos);
        if (!cp) {
            pos = at + 1;
            out.push_back(U'\uFFFD');
        } else {
            out.push_back(*cp);
        }
    }
    return out;
}

// The first byte carries the length mark and the top bits, each later byte six more bits. U+00E9
// gives 0xC3 0xA9, and U+20AC gives 0xE2 0x82 0xAC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The two overloads of encode let cut_chars finish a passage in the same way for both character
// types.
std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

// Plain ASCII text is cut as it is, a character per byte; any other text as decoded code points.
std::string encode(std::string_view text) { return std::string(text); }

template <typename C>
bool white(C c) {
    // Goes through the unsigned type first: where char is signed, a byte such as 0xA0 would
    // otherwise widen to 0xFFFFFFA0.
    return is_white_space(static_cast<char32_t>(static_cast<std::make_unsigned_t<C>>(c)));
}

// Returns a view into the same characters, so the string behind it must outlive the result. Text
// of only white space gives an empty view.
template <typename C>
std::basic_string_view<C> trim_chars(std::basic_string_view<C> s) {
    std::size_t a = 0, b = s.size();
    while (a < b && white(s[a])) ++a;
    while (b > a && white(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Cuts after a newline, and after . ! or ? when white space or the end follows, so "3.5" stays
// whole. No character is lost: "Go. Stop!" gives "Go." and " Stop!", with the space at the start
// of the second.
template <typename C>
std::vector<std::basic_string<C>> sentences(std::basic_string_view<C> p) {
    std::vector<std::basic_string<C>> out;
    std::basic_string<C> current;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const C c = p[i];
        current.push_back(c);
        bool ends = false;
        if (c == C('\n')) {
            ends = true;
        } else if (c == C('.') || c == C('!') || c == C('?')) {
            ends = i + 1 == p.size() || white(p[i + 1]);
        }
        if (ends) {
            out.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is cleared before it is filled
            // again.
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Splits a paragraph longer than kPassageChars at sentence ends where it can. Sentences of 500 and
// 400 characters would make 900 together, so the first is cut off alone and the second starts a
// new buffer.
template <typename C>
void pieces_of_long(std::basic_string_view<C> p, std::vector<std::basic_string<C>>& pieces) {
    using Str = std::basic_string<C>;
    std::vector<Str> cut;
    Str buffer;
    for (const Str& s : sentences(p)) {
        if (!buffer.empty() && buffer.size() + s.size() > kPassageChars) {
            cut.push_back(std::move(buffer));
            buffer.clear();
        }
        buffer += s;
        // A single sentence over the limit is cut by length. One of 1,700 characters gives two
        // pieces of 800, and the last 100 stay in the buffer, where the next sentence can join
        // them.
        while (buffer.size() > kPassageChars) {
            cut.emplace_back(buffer, 0, kPassageChars);
            buffer.erase(0, kPassageChars);
        }
    }
    if (!buffer.empty() && !trim_chars(std::basic_string_view<C>(buffer)).empty()) cut.push_back(std::move(buffer));
    // Trimming waits until here because the cuts leave spaces at the edges. Pieces of nothing but
    // white space are dropped.
    for (const Str& piece : cut) {
        auto trimmed = trim_chars(std::basic_string_view<C>(piece));
        if (!trimmed.empty()) pieces.emplace_back(trimmed);
    }
}

// Works in two passes: the text is first split at blank lines into pieces of at most
// kPassageChars, then neighbouring pieces are joined again while they fit. Short paragraphs thus
// share a passage, and no passage exceeds the limit, because no piece does.
template <typename C>
std::vector<std::string> cut_chars(std::basic_string_view<C> all) {
    using Str = std::basic_string<C>;
    using View = std::basic_string_view<C>;
    const C blank_line[] = {C('\n'), C('\n')};
    const View separator(blank_line, 2);
    std::vector<Str> pieces;
    std::size_t from = 0;
    // from may equal the size when the text ends in a blank line; substr allows that and gives an
    // empty paragraph, which is skipped. Empty text takes one such round and yields no passages.
    while (from <= all.size()) {
        std::size_t at = all.find(separator, from);
        if (at == View::npos) at = all.size();
        auto paragraph = trim_chars(all.substr(from, at - from));
        if (!paragraph.empty()) {
            if (paragraph.size() <= kPassageChars) {
                pieces.emplace_back(paragraph);
            } else {
                pieces_of_long(paragraph, pieces);
            }
        }
        if (at == all.size()) break;
        from = at + 2;
    }
    std::vector<std::string> out;
    Str current;
    for (const Str& piece : pieces) {
        // The 2 is the blank line put between pieces. Pieces of 300, 400 and 200 characters give
        // one passage of 702; adding the third would make 904, so it starts the next passage.
        if (!current.empty() && current.size() + 2 + piece.size() > kPassageChars) {
            out.push_back(encode(View(current)));
            current = piece;
            continue;
        }
        if (!current.empty()) current += separator;
        current += piece;
    }
    if (!current.empty()) out.push_back(encode(View(current)));
    return out;
}

// A missing level and one that is not a whole number both read as 0.
std::int64_t sensitivity_of(const Json& data) {
    auto it = data.find("sensitivity");
    if (it == data.end() || !it->is_number_integer()) return 0;
    return it->get<std::int64_t>();
}

std::string text_member(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The size is compared first, because the unsigned subtraction would wrap around for a text
// shorter than the tail.
bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// For callers that already hold the lock and an open transaction, so that removing old passages
// and inserting new ones can be one step.
Result<void> remove_locked(DbLock& lock, const std::string& doc_id) {
    auto r = run_locked(lock, kRemovePassagesStatement, {doc_id});
    if (!r) return r.error();
    return {};
}

std::string sql_text(const SqlValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return "";
}

// Lower-cases ASCII text in place of the full mapping, which gives the same for it.
bool all_ascii(std::string_view s) {
    // The bytes are read as unsigned, since a signed char would not reach 0x80. Besides
    // lower-casing, this decides in cut_knowledge_passages whether a byte can stand for a
    // character.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Capital letters are missing on purpose: each_word lower-cases the text before asking.
bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Calls `word` for each word of the lower-cased text (two characters or more).
template <typename F>
void each_word(std::string_view text, F&& word) {
    // The words handed out are views into this local string and end with the call, so a callback
    // has to copy those it keeps.
    std::string lowered;
    if (all_ascii(text)) {
        lowered = ascii_lower(text);
        std::size_t start = 0;
        const std::size_t n = lowered.size();
        while (start < n) {
            while (start < n && !ascii_alnum(static_cast<unsigned char>(lowered[start]))) ++start;
            std::size_t end = start;
            while (end < n && ascii_alnum(static_cast<unsigned char>(lowered[end]))) ++end;
            // "Map no. 7" gives "map" and "no"; the 7 is a single character and is dropped.
            if (end - start >= 2) word(std::string_view(lowered).substr(start, end - start));
            start = end;
        }
        return;
    }
    lowered = unicode_lower(text);
    std::string_view view(lowered);
    // chars counts characters while start and pos count bytes. A lone two-byte letter is therefore
    // one character and too short to be a word.
    std::size_t pos = 0, start = 0, chars = 0;
    // Ends the current word, if there is one. start holds an old value while chars is 0, which
    // does no harm because such a word is not handed out.
    auto flush = [&](std::size_t end) {
        if (chars >= 2) word(view.substr(start, end - start));
        chars = 0;
    };
    while (pos < view.size()) {
        const std::size_t at = pos;
        auto cp = next_code_point(view, pos);
        // An invalid byte is stepped over alone and ends the word before it.
        if (!cp) pos = at + 1;
        if (cp && alphanumeric(*cp)) {
            if (chars == 0) start = at;
            ++chars;
        } else {
            flush(at);
        }
    }
    // A word that runs up to the end of the text has no separator after it, so it is handed out
    // here.
    flush(view.size());
}

}  // namespace

std::vector<std::string> cut_knowledge_passages(std::string_view text) {
    // Both ways count characters. ASCII text skips the decoding, which would need four bytes for
    // each character.
    if (all_ascii(text)) return cut_chars(text);
    const std::u32string all = decode(text);
    return cut_chars(std::u32string_view(all));
}

// Words keep their order and repeats, unlike in search_knowledge, which drops repeats from the
// question.
std::vector<std::string> knowledge_words(std::string_view text) {
    std::vector<std::string> out;
    each_word(text, [&](std::string_view w) { out.emplace_back(w); });
    return out;
}

std::vector<Resource> register_knowledge_resources() {
    Resource docs = new_resource(kKnowledgeDocsKind, "document", "Knowledge documents");
    docs = resource_group(std::move(docs), "assistant");
    docs = resource_help(std::move(docs), "Notes and documents the assistant reads when it answers your questions.");
    docs = resource_title_field(std::move(docs), "title");
    docs = resource_sort(std::move(docs), "title", false);
    docs = resource_fields(
        std::move(docs),
        {
            field_help(searched(listed(required(text_field("title")))), "A short name for the document."),
            field_help(file_field("file"), "A text, Markdown, CSV or JSON file. Its words are read for you."),
            field_help(long_field("text"), "The words the assistant can use. Up to 200,000 characters."),
            field_help(listed(tags_field("tags")), "Words to group documents by."),
            field_help(with_default(int_field("sensitivity"), 0),
                       "Only people cleared for this level find its passages. A file's level is kept."),
        });
    // A new document has no stored level yet, hence the 0. The update hook passes the level from
    // before the change, because a change may leave that field out.
    docs = on_before_create(std::move(docs), [](const Context& ctx, NewDoc& doc) {
        return prepare_knowledge_text(ctx, doc.data, 0);
    });
    docs = on_before_update(std::move(docs), [](const Context& ctx, const Document& before, Json& change) {
        return prepare_knowledge_text(ctx, change, sensitivity_of(before.data));
    });
    // Creating and updating can share one function, since it removes the document's old passages
    // before it inserts.
    docs = on_after_create(std::move(docs), index_knowledge_doc);
    docs = on_after_update(std::move(docs), index_knowledge_doc);
    docs = on_after_delete(std::move(docs), [](const Context& ctx, const Document& doc) {
        return remove_knowledge_passages(ctx, doc.id);
    });

    Resource chunks = new_resource(kKnowledgeChunksKind, "passage", "Knowledge passages");
    chunks = resource_group(std::move(chunks), "assistant");
    chunks = resource_help(std::move(chunks), "Passages of the knowledge documents, kept for searching.");
    // People cannot edit passages, which would let them drift from their document.
    // index_knowledge_doc inserts the rows directly, and readers get at them through the search
    // command.
    chunks.can_create = false;
    chunks.can_update = false;
    chunks.can_delete = false;
    chunks.history = false;
    chunks.superadmin_only = true;
    chunks = resource_fields(std::move(chunks), {
                                                    read_only(ref_field("doc", kKnowledgeDocsKind)),
                                                    read_only(int_field("n")),
                                                    read_only(long_field("text")),
                                                });
    return {std::move(docs), std::move(chunks)};
}

// Text that was given wins: the file is read only when the text is missing or empty. On an update,
// data holds the change and not the whole document, which is why the stored level comes in
// separately.
Result<void> prepare_knowledge_text(const Context& ctx, Json& data, std::int64_t stored_sensitivity) {
    if (!data.is_object()) return {};
    auto text = data.find("text");
    const bool has_text = text != data.end() && text->is_string() && !text->get_ref<const std::string&>().empty();
    auto file = data.find("file");
    if (!has_text && file != data.end() && file->is_string()) {
        const std::string file_id = file->get<std::string>();
        auto found = get_doc(ctx, "files", file_id);
        if (!found) return found.error();
        auto size = found->data.find("size");
        // The recorded size is tested before the bytes are loaded. If it is missing, the character
        // count further down still applies.
        if (size != found->data.end() && size->is_number() && size->get<double>() > kMostFileBytes)
            return invalid(kTooLong);
        auto loaded = read_stored_file(ctx, file_id);
        if (!loaded) return loaded.error();
        const std::string name = ascii_lower(text_member(loaded->file.data, "name"));
        const std::string mime = ascii_lower(text_member(loaded->file.data, "mime"));
        // Either the name or the type is enough: "list.csv" passes with an unknown type, and a
        // file with another ending passes as "text/plain". rfind with position 0 tests the start
        // of the string.
        const bool readable = ends_with(name, ".md") || ends_with(name, ".txt") || ends_with(name, ".csv") ||
                              ends_with(name, ".json") || mime.rfind("text/", 0) == 0 || mime == "application/json";
        if (!readable) return invalid("This kind of file cannot be read yet. Paste its text instead.");
        data["text"] = repair_utf8(loaded->bytes);
        // What was read keeps the sensitivity of the file it came from.
        const std::int64_t file_level = sensitivity_of(loaded->file.data);
        // The level can only be raised here. A file of level 3 lifts a given 1 to 3, while a file
        // of level 1 leaves a given 3 alone.
        const std::int64_t given = data.contains("sensitivity") ? sensitivity_of(data) : stored_sensitivity;
        if (file_level > given) data["sensitivity"] = file_level;
    }
    // Looked up again, because the text may have been added from the file since the first look-up.
    text = data.find("text");
    if (text != data.end() && text->is_string() && code_point_length(text->get_ref<const std::string&>()) > kMostChars)
        return invalid(kTooLong);
    return {};
}

// Opens its own lock and transaction; index_knowledge_doc calls remove_locked instead because it
// already has both.
Result<void> remove_knowledge_passages(const Context& ctx, const std::string& doc_id) {
    DbLock lock(*ctx.engine->db);
    Transaction tx(lock, TxMode::immediate);
    if (auto b = tx.begin(); !b) return b.error();
    if (auto r = remove_locked(lock, doc_id); !r) return r.error();
    return tx.commit();
}

Result<void> index_knowledge_doc(const Context& ctx, const Document& doc) {
    // Cutting is done before the lock is taken, so the database is held only for the writing.
    const std::vector<std::string> passages = cut_knowledge_passages(text_member(doc.data, "text"));
    const std::int64_t level = sensitivity_of(doc.data);
    // One hold of the writer: the stored passages are always exactly one cut of one stored text.
    DbLock lock(*ctx.engine->db);
    Transaction tx(lock, TxMode::immediate);
    if (auto b = tx.begin(); !b) return b.error();
    if (auto r = remove_locked(lock, doc.id); !r) return r.error();
    // n numbers the passages from 0 in reading order. A document without text skips the loop and
    // is left with no passages.
    for (std::size_t i = 0; i < passages.size(); ++i) {
        Json data = {{"doc", doc.id}, {"n", static_cast<std::int64_t>(i)}, {"text", passages[i]}};
        // Each passage carries the level of its document. A 0 is left out, which sensitivity_of
        // reads as the same thing.
        if (level != 0) data["sensitivity"] = level;
        auto row = insert_doc_row_locked(lock, kKnowledgeChunksKind, doc.org, data, doc.created_by);
        if (!row) return row.error();
    }
    return tx.commit();
}

Result<std::vector<PassageRow>> read_knowledge_passages(Engine& engine, const std::string& org,
                                                        std::int64_t clearance) {
    // The values have to stay in the order in which the statement takes them.
    auto rows = db_query_rows(*engine.db, kPassagesStatement,
                              {org, static_cast<std::int64_t>(kMostPassagesRead), clearance});
    if (!rows) return rows.error();
    std::vector<PassageRow> out;
    out.reserve(rows->size());
    for (SqlRow& row : *rows) {
        PassageRow p;
        // A row with too few columns becomes an empty passage, which has no words, scores 0 and
        // drops out of the ranking.
        if (row.size() >= 2) {
            p.doc = sql_text(row[0]);
            p.text = sql_text(row[1]);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// avg_length must not be 0; search_knowledge keeps it at 1 or more. counts and doc_freq use the
// same position for the same question word.
double bm25_score(const ScoredPassage& passage, const std::vector<double>& doc_freq, double n_passages,
                  double avg_length) {
    double score = 0.0;
    for (std::size_t i = 0; i < passage.counts.size(); ++i) {
        const double tf = passage.counts[i];
        if (tf <= 0) continue;
        const double n = i < doc_freq.size() ? doc_freq[i] : 0.0;
        // Rare words weigh more. Among 4 passages, a word found in one gets ln(3.5 / 1.5 + 1),
        // about 1.20, and a word found in all four gets ln(0.5 / 4.5 + 1), about 0.11. The added 1
        // keeps the weight above zero even then.
        const double idf = std::log((n_passages - n + 0.5) / (n + 0.5) + 1.0);
        score += idf * tf * (kK1 + 1.0) / (tf + kK1 * (1.0 - kB + kB * passage.length / avg_length));
    }
    return score;
}

// A word in the name counts 2, one found only in the description 1. The question "map water"
// against the name "map" and the description "map water" scores 3. Repeated question words count
// each time.
int term_overlap_score(const std::vector<std::string>& question, const std::vector<std::string>& name,
                       const std::vector<std::string>& description) {
    auto has = [](const std::vector<std::string>& set, const std::string& w) {
        return std::find(set.begin(), set.end(), w) != set.end();
    };
    int score = 0;
    for (const std::string& w : question) {
        if (has(name, w)) {
            score += 2;
        } else if (has(description, w)) {
            score += 1;
        }
    }
    return score;
}

// Called for the ranked winners only, so titles are not looked up for every passage read. If the
// document cannot be loaded, the title stays empty.
Json knowledge_passage_json(const Context& system, const PassageRow& row, double score) {
    std::string title;
    if (auto doc = get_doc(system, kKnowledgeDocsKind, row.doc)) title = text_member(doc->data, "title");
    Json out = Json::object();
    out["doc"] = row.doc;
    // Rounded to three decimals for output, 1.20397 to 1.204; the ranking has already used the
    // full value.
    out["score"] = std::round(score * 1000.0) / 1000.0;
    out["text"] = row.text;
    out["title"] = title;
    return out;
}

// Repeats in the question are dropped, so a word typed twice does not count double. The position
// of a word in words is its position in counts and doc_freq too.
Result<std::vector<Json>> search_knowledge(const Context& ctx, const std::string& query, std::size_t wanted) {
    std::vector<std::string> words;
    each_word(query, [&](std::string_view w) {
        if (std::find(words.begin(), words.end(), w) == words.end()) words.emplace_back(w);
    });
    // A question without a usable word ends here with an empty list, before the organization is
    // checked.
    if (words.empty()) return std::vector<Json>{};
    const Actor& actor = ctx.actor;
    if (!actor.org_id) return invalid("this needs an organization");
    // The system and superadmins get the largest possible number, so no level lies above their
    // clearance.
    const std::int64_t clearance =
        actor.system || actor.superadmin ? std::numeric_limits<std::int64_t>::max() : actor.clearance;
    auto rows = read_knowledge_passages(*ctx.engine, *actor.org_id, clearance);
    if (!rows) return rows.error();

    std::vector<ScoredPassage> scored(rows->size());
    // Counts passages, not documents: a passage adds at most 1 for a word, however often the word
    // is in it.
    std::vector<double> doc_freq(words.size(), 0.0);
    double total_length = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        ScoredPassage& p = scored[i];
        p.counts.assign(words.size(), 0.0);
        each_word((*rows)[i].text, [&](std::string_view w) {
            // Every word adds to the length, not just those of the question. The break below is
            // possible because words holds no repeats.
            p.length += 1;
            for (std::size_t k = 0; k < words.size(); ++k) {
                if (words[k] == w) {
                    p.counts[k] += 1;
                    break;
                }
            }
        });
        total_length += p.length;
        for (std::size_t k = 0; k < words.size(); ++k)
            if (p.counts[k] > 0) doc_freq[k] += 1;
    }
    const double n = static_cast<double>(rows->size());
    // The lower bound of 1 avoids a division by zero in bm25_score when there are no passages or
    // none of them has a word.
    const double avg = std::max(1.0, total_length / (n > 0 ? n : 1.0));

    std::vector<std::pair<double, std::size_t>> ranked;
    for (std::size_t i = 0; i < scored.size(); ++i) {
        const double s = bm25_score(scored[i], doc_freq, n, avg);
        // A passage with none of the question's words scores 0 and is left out, so fewer than
        // wanted may come back.
        if (s > 0) ranked.emplace_back(s, i);
    }
    // Equal scores keep the order in which the passages were read.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (ranked.size() > wanted) ranked.resize(wanted);
    const Context system = as_system(ctx);
    std::vector<Json> out;
    out.reserve(ranked.size());
    for (const auto& [s, i] : ranked) out.push_back(knowledge_passage_json(system, (*rows)[i], s));
    return out;
}

Result<Json> search_knowledge_command(const Context& ctx, const Json& args) {
    std::string q;
    std::size_t wanted = 5;
    if (args.is_object()) {
        if (auto it = args.find("q"); it != args.end() && it->is_string()) q = it->get<std::string>();
        // Only a whole number counts: 7.0 or 1e1 are written as fractions and leave the default.
        if (auto it = args.find("limit"); it != args.end() && it->is_number_integer()) {
            // Capped while still unsigned, because a value above the signed range could turn
            // negative in the cast.
            const auto v = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                          it->get<std::uint64_t>(), 1000))
                                                    : it->get<std::int64_t>();
            // A negative limit leaves the default of 5, 0 becomes 1, and 50 becomes 20.
            if (v >= 0) wanted = v == 0 ? 1 : static_cast<std::size_t>(std::min<std::int64_t>(v, 20));
        }
    }
    auto found = search_knowledge(ctx, q, wanted);
    if (!found) return found.error();
    Json out = Json::object();
    out["passages"] = Json(std::move(*found));
    return out;
}

Command register_search_knowledge() {
    Command c = new_command("assistant.search_knowledge", "Search the knowledge documents", search_knowledge_command);
    c = command_help(std::move(c), "Finds the passages of your knowledge documents that best match a question.");
    c = command_args(std::move(c), {
                                       field_help(required(text_field("q")), "The words to look for."),
                                       // Handed over as it came: 7.0, 2.5 and "3" give 5, which the usual whole-number
                                       // check would refuse or turn into 7 and 3.
                                       field_help(with_default(as_given(int_field("limit")), 5),
                                                  "How many passages to return."),
                                   });
    return command_permission(std::move(c), "assistant:read");
}

}  // namespace vuo
