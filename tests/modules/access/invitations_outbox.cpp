/*
 * Reads mail back from the outbox rows, so a test can pick up the token a person would get.
 */
#include "tests/modules/access/invitations_outbox.h"

#include <regex>

#include "kernel/engine/list.h"

namespace vuo::testing {

std::vector<Document> mail_to(const TestKit& kit, const std::string& address) {
    // Reads at most 500 messages; a failed query looks like no mail.
    auto found = find_docs_by_field(*kit.engine, "outbox", "to", Json(address), 500);
    return found ? std::move(*found) : std::vector<Document>{};
}

std::string link_token(const std::string& text) {
    static const std::regex token(R"(\?token=(vuo_[0-9a-f]{64}))");
    std::smatch m;
    return std::regex_search(text, m, token) ? m[1].str() : "";
}

}  // namespace vuo::testing
