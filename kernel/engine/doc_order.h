#pragma once
// Small pure functions that modules share to order JSON objects and documents, to pick one document out of
// a list already loaded, and to read values. None reads the database and none fails.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/document.h"
#include "kernel/json.h"

namespace vuo {

// Comparators: true when a sorts before b; a stable sort with them gives the order named.
// Newest "acquired_at" first, one without after those with, then by "id".
bool compare_by_acquired_at(const Json& a, const Json& b);
// "title" lower-cased with full Unicode lower-casing, ascending; no title counts as "".
bool compare_by_title(const Json& a, const Json& b);
// "price_credits" ascending (anything but a number counts as 0), then by title.
bool compare_by_price_title(const Json& a, const Json& b);
// "urgent" 0, "high" 1, "normal" 2, "low" 3; anything else, or nothing, 4.
int priority_rank(const Document& request);
// Most urgent priority first, then a due date before none, then the earliest "due_at".
bool compare_by_priority_due(const Document& a, const Document& b);

// Finders: the first document of the list, in list order, that fits.
std::optional<Document> find_demo_provider(const std::vector<Document>& docs);
std::optional<Document> find_builtin_global(const std::vector<Document>& docs);
std::optional<Document> find_in_org(const std::vector<Document>& docs, const std::string& org);

// Both values as finite numbers (numbers, number texts trimmed of white space, booleans), or none.
std::optional<std::pair<double, double>> numeric_pair(const Json& a, const Json& b);

// The data member "text" when it is a text.
std::optional<std::string> doc_text(const Document& doc);
std::vector<std::string> doc_texts(const std::vector<Document>& docs);

// The "user" texts of a team space's member entries, in order, repeats kept.
std::vector<std::string> zuzor_member_users(const Json& members);

}  // namespace vuo
