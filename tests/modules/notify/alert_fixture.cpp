#include "tests/modules/notify/alert_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "tests/support/process.h"

namespace vuo::alerttest {

std::vector<Document> docs_of(Engine& engine, const std::string& kind, const std::optional<std::string>& org) {
    std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = ?1";
    SqlParams params{kind};
    if (org) {
        sql += " AND org = ?2";
        params.emplace_back(*org);
    }
    auto rows = db_query_docs(*engine.db, sql + " ORDER BY created_at, rowid", params);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Document>{};
}

std::vector<Document> webhook_jobs(Engine& engine) {
    std::vector<Document> out;
    for (auto& job : docs_of(engine, "jobs"))
        if (doc_str(job, "kind") == "notify.webhook") out.push_back(std::move(job));
    return out;
}

Document stored(Engine& engine, const std::string& kind, const std::string& id) {
    auto doc = load_doc(engine, kind, id);
    EXPECT_TRUE(doc && *doc) << kind << " " << id;
    return doc && *doc ? **doc : Document{};
}

void overwrite(Engine& engine, const std::string& kind, const std::string& id, const Json& data) {
    Document doc = stored(engine, kind, id);
    doc.data = data;
    EXPECT_TRUE(update_doc_row(engine, doc));
}

Document make_rule(const Context& ctx, const Json& body) {
    auto rule = create_doc(ctx, "alert_configs", body);
    EXPECT_TRUE(rule) << (rule ? "" : rule.error().message);
    return rule ? *rule : Document{};
}

std::string openssl_signature(const std::string& secret, const std::string& body) {
    auto r = testing::run_shell("printf %s " + testing::shell_quote(body) + " | openssl dgst -sha256 -hmac " +
                                testing::shell_quote(secret));
    EXPECT_EQ(r.exit, 0) << r.err;
    auto at = r.out.rfind("= ");
    if (at == std::string::npos) return "no digest in: " + r.out;
    return "sha256=" + r.out.substr(at + 2, 64);
}

std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace vuo::alerttest
