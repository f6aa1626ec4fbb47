#pragma once
// The organisation's knowledge documents, searched for passages that help answer a question.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

struct Engine;

inline constexpr const char* kKnowledgeDocsKind = "knowledge_docs";
inline constexpr const char* kKnowledgeChunksKind = "knowledge_chunks";
inline constexpr std::size_t kMostPassagesRead = 20000;
// The statement behind every search: one organisation's passages (?1) the clearance (?3) may see, in the
// order they were stored, at most ?2; read through the index on a passage's organisation without a sort.
inline constexpr const char* kPassagesStatement =
    "SELECT COALESCE(json_extract(data, '$.doc'), ''), COALESCE(json_extract(data, '$.text'), '') FROM docs "
    "WHERE kind = 'knowledge_chunks' AND org = ?1 AND COALESCE(json_extract(data, '$.sensitivity'), 0) <= ?3 "
    "ORDER BY rowid LIMIT ?2";
// Removes one document's passages (?1 its id) through the index on a passage's document.
inline constexpr const char* kRemovePassagesStatement =
    "DELETE FROM docs WHERE kind = 'knowledge_chunks' AND json_extract(data, '$.doc') = ?1";

// `knowledge_docs` first, then `knowledge_chunks`.
std::vector<Resource> register_knowledge_resources();
Command register_search_knowledge();

// Reads a named file into `text` and checks the length; `stored_sensitivity` is the document's own
// before the change (0 on create), raised to the file's when that is higher.
Result<void> prepare_knowledge_text(const Context& ctx, Json& data, std::int64_t stored_sensitivity);
// Cuts the stored text again: the old passages go and the new ones come in one transaction.
Result<void> index_knowledge_doc(const Context& ctx, const Document& doc);
Result<void> remove_knowledge_passages(const Context& ctx, const std::string& doc_id);

// The passages of a text in order, each at most 800 characters.
std::vector<std::string> cut_knowledge_passages(std::string_view text);
// Lower-cased words of two characters or more, in order, repeats kept.
std::vector<std::string> knowledge_words(std::string_view text);

struct PassageRow {
    std::string doc;
    std::string text;
};
// The organisation's passages the clearance may see, oldest first, at most 20,000.
Result<std::vector<PassageRow>> read_knowledge_passages(Engine& engine, const std::string& org,
                                                        std::int64_t clearance);

struct ScoredPassage {
    std::vector<double> counts;  // per question word, in the order of the question words
    double length = 0;
};
double bm25_score(const ScoredPassage& passage, const std::vector<double>& doc_freq, double n_passages,
                  double avg_length);
// 2 per question word among the name words, else 1 among the description words.
int term_overlap_score(const std::vector<std::string>& question, const std::vector<std::string>& name,
                       const std::vector<std::string>& description);

Json knowledge_passage_json(const Context& system, const PassageRow& row, double score);

// At most `wanted` passages {"doc", "score", "text", "title"}, best first.
Result<std::vector<Json>> search_knowledge(const Context& ctx, const std::string& query, std::size_t wanted);
Result<Json> search_knowledge_command(const Context& ctx, const Json& args);

}  // namespace vuo
