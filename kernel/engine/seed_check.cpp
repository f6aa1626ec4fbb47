/*
 * Decides at an open whether the hooks that keep seeded rows have work, by comparing a digest of
 * program, hooks, settings and rows with the one kept in open_marks. check_seeds comes first: it
 * registers the SQL function the later row reads need and notes what each hook's kinds hold.
 * note_hook_ran refreshes that note once a hook has run, and keep_seed_digest closes the sequence,
 * storing a new digest only if the rows still match the notes.
 */
#include "kernel/engine/seed_check.h"

#include <elf.h>
#include <link.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/engine.h"
#include "kernel/text.h"

namespace vuo {

const char* const kSeedDigestKey = "seed_digest";

namespace {

// The linker's build id of the running program: another build may seed other rows, so its digest differs.
int read_build_id(struct dl_phdr_info* info, size_t, void* out) {
    auto* id = static_cast<std::string*>(out);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        // p_vaddr is relative to where the program was loaded, so dlpi_addr is added to get the
        // address in memory.
        const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        const char* end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const char* name = at + sizeof note;
            // Name and descriptor are each padded to a multiple of four bytes: a length of 5 takes
            // (5 + 3) & ~3 = 8, a length of 4 stays 4.
            const char* desc = name + ((note.n_namesz + 3) & ~3u);
            const char* next = desc + ((note.n_descsz + 3) & ~3u);
            // A note that claims to reach past its segment ends the walk before its name or
            // descriptor is read.
            if (next > end) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                id->assign(desc, note.n_descsz);
                // Any non-zero answer stops dl_iterate_phdr, so no further object is visited.
                return 1;
            }
            at = next;
        }
    }
    return 1;  // only the program itself, the first object listed
}

const std::string& build_id() {
    // Read once per process and then shared. It stays empty when no build id note is found, which
    // check_seeds takes as "cannot compare".
    static const std::string id = [] {
        std::string found;
        dl_iterate_phdr(read_build_id, &found);
        return found;
    }();
    return id;
}

std::vector<std::string> kept_kinds(const Registry& registry) {
    // The set drops a kind that several hooks keep and sorts the rest, so the kinds enter the
    // query and the digest in a fixed order.
    std::set<std::string> kinds;
    for (const auto& entry : registry.start_hooks) kinds.insert(entry.keeps.begin(), entry.keeps.end());
    return {kinds.begin(), kinds.end()};
}

// The length in front of the value keeps fields apart: name "step" with value "10" gives
// "step=2:10", and a line break inside a value cannot pass for the start of another field.
void add_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += '=';
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += '\n';
}

// The settings a hook that keeps rows reads (the server's and the command line's are alike). The first
// administrator's settings and the assistant's address, model and key are read only by hooks that run at every
// open (the assistant's hook does while a provider is set), so the password and the key settings never enter
// the digest; the provider's name decides whether that hook may be skipped. Kept rows enter it as stored.
void add_settings(std::string& out, const Config& c) {
    add_field(out, "allow_signup", c.allow_signup ? "1" : "0");
    add_field(out, "billing", c.billing ? "1" : "0");
    add_field(out, "welcome_credits", std::to_string(c.welcome_credits));
    add_field(out, "basemap_url", c.basemap_url);
    add_field(out, "llm_provider", c.llm_provider ? ascii_lower(*c.llm_provider) : "");
}

// Order-free sum of a 64-bit hash of each row: any row added, removed or changed in its id, organisation,
// creation time or data changes it.
void rows_digest_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // SQLite zeroes this memory on the first call of a group and hands back the same block for its
    // later rows.
    auto* sum = static_cast<std::uint64_t*>(sqlite3_aggregate_context(ctx, sizeof(std::uint64_t)));
    if (!sum) return sqlite3_result_error_nomem(ctx);
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < argc; ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
        const std::size_t n = text ? static_cast<std::size_t>(sqlite3_value_bytes(argv[i])) : 0;
        const std::uint64_t part = std::hash<std::string_view>{}(std::string_view(text ? text : "", n));
        // A null and an empty text have the same hash, so a constant is mixed in for nulls to tell
        // them apart. The multiplication makes the column order count, so a value that moves from
        // one column to another changes the hash.
        h = (h ^ part ^ (text ? 0 : 0x9e3779b97f4a7c15ull)) * 1099511628211ull + static_cast<std::uint64_t>(i + 1);
    }
    *sum += h;
}

void rows_digest_final(sqlite3_context* ctx) {
    // Size 0 asks for the block without creating one, so it is null when no row was stepped.
    auto* sum = static_cast<std::uint64_t*>(sqlite3_aggregate_context(ctx, 0));
    sqlite3_result_int64(ctx, sum ? static_cast<sqlite3_int64>(*sum) : 0);
}

const char* const kRowsDigestFunction = "vuo_rows_digest";

Result<KindRows> kind_rows(Engine& engine, const std::vector<std::string>& kinds) {
    KindRows out;
    if (kinds.empty()) return out;
    std::string sql = std::string("SELECT kind, COUNT(*), ") + kRowsDigestFunction +
                      "(id, org, created_at, data) FROM docs WHERE kind IN (";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i) sql += ", ";
        sql += sql_text_literal(kinds[i]);
    }
    sql += ") GROUP BY kind";
    // On the writer, which has the digest function.
    DbLock lock(*engine.db);
    auto rows = query_rows_locked(lock, sql, {});
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
        const auto* kind = std::get_if<std::string>(&row.at(0));
        const auto* count = std::get_if<std::int64_t>(&row.at(1));
        const auto* digest = std::get_if<std::int64_t>(&row.at(2));
        if (!kind || !count || !digest) return internal_error("seed check: an unexpected row");
        // Three rows whose hashes sum to 42 give "3:42". A kind without rows gets no group and so
        // no entry here; kind_value answers "0:0" for it.
        out[*kind] = std::to_string(*count) + ":" + std::to_string(*digest);
    }
    return out;
}

std::string kind_value(const KindRows& rows, const std::string& kind) {
    auto it = rows.find(kind);
    return it == rows.end() ? "0:0" : it->second;
}

std::string seed_digest(Engine& engine, const std::vector<std::string>& kinds, const KindRows& rows) {
    std::string text;
    add_field(text, "program", build_id());
    for (const auto& entry : engine.registry.start_hooks) {
        add_field(text, "hook", entry.name);
        add_field(text, "step", std::to_string(entry.step));
        for (const auto& kind : entry.keeps) add_field(text, "keeps", kind);
    }
    add_settings(text, engine.config);
    // Goes through the kinds rather than the map, so a kind without rows enters the digest too and
    // its first row will change it.
    for (const auto& kind : kinds) add_field(text, kind, kind_value(rows, kind));
    return sha256_hex(text);
}

std::int64_t total_changes(Engine& engine) {
    DbLock lock(*engine.db);
    // SQLite counts the rows changed since the connection was opened, so only the difference
    // between two readings means anything.
    return sqlite3_total_changes64(lock.conn());
}

}  // namespace

Result<SeedCheck> check_seeds(Engine& engine, bool shared_registry) {
    SeedCheck check;
    // Read before every early return, because open_wrote needs this starting point even when no
    // digest is made.
    check.changes_at_start = total_changes(engine);
    if (!shared_registry || build_id().empty()) return check;
    const auto kinds = kept_kinds(engine.registry);
    if (kinds.empty()) return check;
    {
        DbLock lock(*engine.db);
        // Has to be registered before kind_rows runs. The 4 is the number of columns the query
        // passes: id, org, created_at and data.
        if (sqlite3_create_function_v2(lock.conn(), kRowsDigestFunction, 4, SQLITE_UTF8, nullptr, nullptr,
                                       rows_digest_step, rows_digest_final, nullptr) != SQLITE_OK)
            return internal_error(std::string("seed check: ") + sqlite3_errmsg(lock.conn()));
    }
    auto rows = kind_rows(engine, kinds);
    if (!rows) return rows.error();
    {
        DbLock lock(*engine.db);
        auto kept = query_rows_locked(lock, "SELECT value FROM open_marks WHERE key = ?1", {std::string(kSeedDigestKey)});
        if (!kept) return kept.error();
        if (!kept->empty() && !kept->front().empty())
            if (const auto* v = std::get_if<std::string>(&kept->front().front())) check.kept = *v;
    }
    check.digest = seed_digest(engine, kinds, *rows);
    check.current = check.kept && *check.kept == check.digest;
    // One entry per start hook in registry order, empty for a hook that keeps nothing, so that the
    // index given to note_hook_ran fits both lists.
    for (const auto& entry : engine.registry.start_hooks) {
        KindRows own;
        for (const auto& kind : entry.keeps) own[kind] = kind_value(*rows, kind);
        check.seen.push_back(std::move(own));
    }
    return check;
}

bool open_wrote(Engine& engine, const SeedCheck& check) { return total_changes(engine) != check.changes_at_start; }

Result<void> note_hook_ran(Engine& engine, SeedCheck& check, std::size_t index) {
    if (check.digest.empty() || index >= check.seen.size()) return {};
    const auto& keeps = engine.registry.start_hooks[index].keeps;
    if (keeps.empty()) return {};
    auto rows = kind_rows(engine, keeps);
    if (!rows) return rows.error();
    for (const auto& kind : keeps) check.seen[index][kind] = kind_value(*rows, kind);
    return {};
}

Result<void> keep_seed_digest(Engine& engine, const SeedCheck& check) {
    if (check.digest.empty()) return {};
    // With a matching digest and no row written since the start, the rows need not be read again.
    if (check.current && !open_wrote(engine, check)) return {};
    if (engine.seed_rows_skipped.load() != 0) return {};
    const auto kinds = kept_kinds(engine.registry);
    auto rows = kind_rows(engine, kinds);
    if (!rows) return rows.error();
    // A hook acts on what it reads; rows of its kinds written after it ran may give it more to do.
    for (const auto& own : check.seen)
        for (const auto& [kind, value] : own)
            if (kind_value(*rows, kind) != value) return {};
    // Taken from the rows as the hooks left them, not from check.digest, which describes them
    // before the hooks ran; this is the value the next open has to match.
    std::string digest = seed_digest(engine, kinds, *rows);
    if (check.kept && *check.kept == digest) return {};
    DbLock lock(*engine.db);
    auto r = run_locked(lock,
                        "INSERT INTO open_marks (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
                        "excluded.value",
                        {std::string(kSeedDigestKey), digest});
    if (!r) return r.error();
    return {};
}

}  // namespace vuo
