#include "kernel/engine/seed_check.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/engine.h"

namespace vuo {

const char* const kSeedDigestKey = "open.seed_digest";

namespace {

// The linker's build id of the running program: another build may seed other rows, so its digest differs.
int read_build_id(struct dl_phdr_info* info, size_t, void* out) {
    auto* id = static_cast<std::string*>(out);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        const char* end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const char* name = at + sizeof note;
            const char* desc = name + ((note.n_namesz + 3) & ~3u);
            const char* next = desc + ((note.n_descsz + 3) & ~3u);
            if (next > end) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                id->assign(desc, note.n_descsz);
                return 1;
            }
            at = next;
        }
    }
    return 1;  // only the program itself, the first object listed
}

const std::string& build_id() {
    static const std::string id = [] {
        std::string found;
        dl_iterate_phdr(read_build_id, &found);
        return found;
    }();
    return id;
}

std::vector<std::string> kept_kinds(const Registry& registry) {
    std::set<std::string> kinds;
    for (const auto& entry : registry.start_hooks) kinds.insert(entry.keeps.begin(), entry.keeps.end());
    return {kinds.begin(), kinds.end()};
}

void add_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += '=';
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += '\n';
}

void add_optional(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    add_field(out, name, value ? "1" + *value : "0");
}

// The settings a hook that keeps rows reads. The first administrator's and the assistant's settings are
// read only by hooks that run at every open, and the password and key never enter the digest.
void add_settings(std::string& out, const Config& c) {
    add_field(out, "public_url", c.public_url);
    add_field(out, "session_hours", std::to_string(c.session_hours));
    add_field(out, "allow_signup", c.allow_signup ? "1" : "0");
    add_field(out, "max_upload_mb", std::to_string(c.max_upload_mb));
    add_optional(out, "nominatim_url", c.nominatim_url);
    add_field(out, "billing", c.billing ? "1" : "0");
    add_field(out, "welcome_credits", std::to_string(c.welcome_credits));
    add_field(out, "mcp_readonly", c.mcp_readonly ? "1" : "0");
    add_field(out, "basemap_url", c.basemap_url);
}

// How many rows of each kept kind, their latest change, and the sum of their row ids: every write through
// the engine sets updated_at, so a row created, changed or removed changes one of the three. Read from
// idx_docs_kind_org alone, without a document.
Result<std::string> kept_rows(Engine& engine, const std::vector<std::string>& kinds) {
    std::string sql = "SELECT kind, COUNT(*), MAX(updated_at), TOTAL(rowid) FROM docs WHERE kind IN (";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i) sql += ", ";
        sql += sql_text_literal(kinds[i]);
    }
    sql += ") GROUP BY kind ORDER BY kind";
    auto rows = db_query_rows(*engine.db, sql, {});
    if (!rows) return rows.error();
    std::string out;
    for (const auto& row : *rows) {
        for (const auto& v : row) {
            if (const auto* s = std::get_if<std::string>(&v)) add_field(out, "t", *s);
            else if (const auto* n = std::get_if<std::int64_t>(&v)) add_field(out, "i", std::to_string(*n));
            else if (const auto* d = std::get_if<double>(&v)) add_field(out, "r", std::to_string(*d));
            else add_field(out, "n", "");
        }
    }
    return out;
}

Result<std::string> seed_digest(Engine& engine, const std::vector<std::string>& kinds) {
    std::string text;
    add_field(text, "program", build_id());
    for (const auto& entry : engine.registry.start_hooks) {
        add_field(text, "hook", entry.name);
        add_field(text, "step", std::to_string(entry.step));
        for (const auto& kind : entry.keeps) add_field(text, "keeps", kind);
    }
    add_settings(text, engine.config);
    auto rows = kept_rows(engine, kinds);
    if (!rows) return rows.error();
    text += *rows;
    return sha256_hex(text);
}

}  // namespace

Result<SeedCheck> check_seeds(Engine& engine, bool shared_registry) {
    SeedCheck check;
    if (!shared_registry || build_id().empty()) return check;
    const auto kinds = kept_kinds(engine.registry);
    if (kinds.empty()) return check;
    auto digest = seed_digest(engine, kinds);
    if (!digest) return digest.error();
    auto kept = kv_get(*engine.db, kSeedDigestKey);
    if (!kept) return kept.error();
    check.digest = std::move(*digest);
    check.current = *kept && **kept == check.digest;
    return check;
}

Result<void> keep_seed_digest(Engine& engine, const SeedCheck& before) {
    if (before.digest.empty() || before.current) return {};
    if (engine.seed_rows_skipped.load() != 0) return {};
    auto after = seed_digest(engine, kept_kinds(engine.registry));
    if (!after) return after.error();
    // Something was written: the next open runs every hook again and keeps the digest if that one writes
    // nothing (a hook may act on what a later one wrote).
    if (*after != before.digest) return {};
    return kv_set(*engine.db, kSeedDigestKey, *after, std::nullopt);
}

}  // namespace vuo
