#include "kernel/db/read_memo.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include <sqlite3.h>

namespace vuo {

namespace {

// Bounds per connection: past either, everything kept is dropped and the store starts again. An entry
// larger than a quarter of the bytes is not kept.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxBytes = std::size_t(2) << 20;

struct ReadMemo {
    sqlite3_int64 version = -1;
    std::size_t bytes = 0;
    std::unordered_map<std::string, SharedRows> rows;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> texts;

    void clear() {
        rows.clear();
        texts.clear();
        bytes = 0;
    }
    // Room for an entry of this many bytes, or false when it is too big to keep.
    bool make_room(std::size_t size) {
        if (size > kMaxBytes / 4) return false;
        if (rows.size() + texts.size() >= kMaxEntries || bytes + size > kMaxBytes) clear();
        bytes += size;
        return true;
    }
};

// Keyed by connection; the entry is used only by the thread holding that connection.
std::mutex memos_mutex;
std::unordered_map<const ReadConn*, std::unique_ptr<ReadMemo>>& memos() {
    static auto* all = new std::unordered_map<const ReadConn*, std::unique_ptr<ReadMemo>>();
    return *all;
}

ReadMemo& memo_of(const ReadConn* conn) {
    std::lock_guard<std::mutex> g(memos_mutex);
    auto& slot = memos()[conn];
    if (!slot) slot = std::make_unique<ReadMemo>();
    return *slot;
}

// The statement and its values as one text: a type mark and the length before each value keeps two
// different lists from writing the same key.
std::string memo_key(const std::string& sql, const SqlParams& params) {
    std::string key = sql;
    for (const auto& p : params) {
        key.push_back('\0');
        if (std::holds_alternative<std::monostate>(p)) {
            key.push_back('n');
        } else if (auto* i = std::get_if<std::int64_t>(&p)) {
            key.push_back('i');
            key.append(reinterpret_cast<const char*>(i), sizeof *i);
        } else if (auto* d = std::get_if<double>(&p)) {
            key.push_back('d');
            key.append(reinterpret_cast<const char*>(d), sizeof *d);
        } else if (auto* s = std::get_if<std::string>(&p)) {
            key.push_back('t');
            std::size_t n = s->size();
            key.append(reinterpret_cast<const char*>(&n), sizeof n);
            key += *s;
        } else {
            const auto& b = std::get<SqlBlob>(p).bytes;
            key.push_back('b');
            std::size_t n = b.size();
            key.append(reinterpret_cast<const char*>(&n), sizeof n);
            key.append(reinterpret_cast<const char*>(b.data()), n);
        }
    }
    return key;
}

std::size_t rows_bytes(const std::vector<SqlRow>& rows) {
    std::size_t n = sizeof(rows);
    for (const auto& row : rows) {
        n += sizeof(row) + row.size() * sizeof(SqlValue);
        for (const auto& v : row) {
            if (auto* s = std::get_if<std::string>(&v)) n += s->size();
            else if (auto* b = std::get_if<SqlBlob>(&v)) n += b->bytes.size();
        }
    }
    return n;
}

// The connection's data version, read in a read transaction of its own so it reflects the last commit.
bool data_version(ReadConn& reader, sqlite3_int64& version) {
    DbFailure failure;
    sqlite3_stmt* stmt = reader.cache.get(reader.conn, "PRAGMA data_version", failure);
    if (!stmt) return false;
    bool ok = sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) version = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return ok;
}

// The connection's memo, emptied when the database has changed since it was filled.
ReadMemo& current_memo(const ReadConn& reader, sqlite3_int64 version) {
    ReadMemo& memo = memo_of(&reader);
    if (memo.version != version) {
        memo.clear();
        memo.version = version;
    }
    return memo;
}

}  // namespace

Result<SharedRows> query_rows_remembered(ReadLock& lock, const std::string& sql, const SqlParams& params) {
    ReadConn* reader = lock.conn();
    sqlite3_int64 version = 0;
    if (!reader || !data_version(*reader, version)) {
        auto rows = query_rows_read(lock, sql, params);
        if (!rows) return rows.error();
        return SharedRows(std::make_shared<const std::vector<SqlRow>>(std::move(*rows)));
    }
    ReadMemo& memo = current_memo(*reader, version);
    std::string key = memo_key(sql, params);
    if (auto it = memo.rows.find(key); it != memo.rows.end()) return it->second;
    auto rows = query_rows_read(lock, sql, params);
    if (!rows) return rows.error();
    std::size_t bytes = rows_bytes(*rows) + key.size();
    SharedRows shared = std::make_shared<const std::vector<SqlRow>>(std::move(*rows));
    if (memo.make_room(bytes)) memo.rows.emplace(std::move(key), shared);
    return shared;
}

std::shared_ptr<const std::string> remembered_text(ReadLock& lock, const std::string& sql, const SqlParams& params) {
    ReadConn* reader = lock.conn();
    sqlite3_int64 version = 0;
    if (!reader || !data_version(*reader, version)) return nullptr;
    ReadMemo& memo = current_memo(*reader, version);
    auto it = memo.texts.find(memo_key(sql, params));
    return it == memo.texts.end() ? nullptr : it->second;
}

void remember_text(ReadLock& lock, const std::string& sql, const SqlParams& params,
                   std::shared_ptr<const std::string> text) {
    ReadConn* reader = lock.conn();
    if (!reader || !text) return;
    ReadMemo& memo = memo_of(reader);
    // Every read since the version was last taken saw at least that version; a newer one shows at the next look.
    if (memo.version < 0) return;
    std::string key = memo_key(sql, params);
    if (memo.make_room(key.size() + text->size())) memo.texts.emplace(std::move(key), std::move(text));
}

void forget_read_memo(const ReadConn* conn) {
    std::lock_guard<std::mutex> g(memos_mutex);
    memos().erase(conn);
}

}  // namespace vuo
