/*
 * Clears leftover bytes in three passes: open upload rows idle for a week together with their part
 * folders, then week-old entries of the tmp folder, then moved-aside blobs under the blobs folder.
 * Loose .part files go by age alone; for everything else the database row decides whether bytes
 * are kept, and a row that cannot be read leaves them in place. The passes share only the caller's
 * time and the counters that end up in the answer.
 */
#include "kernel/files/sweep.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/files/upload_lock.h"
#include "kernel/files/uploads.h"

namespace vuo {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kAbandoned = std::chrono::hours(24 * 7);
constexpr auto kDeletionSettled = std::chrono::hours(1);
constexpr std::string_view kDeleting = ".deleting";
constexpr std::string_view kUploadPrefix = "upload-";

Clock::time_point time_of(const timespec& ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

// lstat describes a symbolic link itself, not its target, so sweep_tmp sees a link as neither
// folder nor regular file and leaves it alone.
std::optional<struct stat> stat_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// remove_all does not treat a missing path as an error, so an upload that never received a part
// still succeeds here.
bool remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) {
        (void)io_error("cannot remove " + p.string(), ec.value());
        return false;
    }
    return true;
}

bool upload_is_open(Engine& engine, const std::string& id) {
    auto doc = load_doc(engine, "uploads", id);
    // A failed read counts as open: nothing is removed on a guess.
    if (!doc) return true;
    return *doc && doc_str(**doc, "status") == std::optional<std::string>("open");
}

std::int64_t sweep_uploads(Engine& engine, Clock::time_point now) {
    auto rows = db_query_docs(*engine.db,
                              "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs "
                              "WHERE kind = 'uploads' AND json_extract(data, '$.status') = 'open' AND updated_at < ?1",
                              {time_text(now - kAbandoned)});
    if (!rows) return 0;
    std::int64_t n = 0;
    for (const auto& up : *rows) {
        // Waits for a part being sent, then looks again: that part may have renewed the upload.
        UploadLock lock(up.id);
        // A row that is gone, unreadable or has a new updated_at is skipped. finish_upload_part
        // changes the row under this same lock, so the second look cannot miss a part recorded
        // while this waited.
        auto again = load_doc(engine, "uploads", up.id);
        if (!again || !*again || (*again)->updated_at != up.updated_at) continue;
        // The row goes before the folder: if its deletion fails, the parts are still there for the
        // upload. If the folder then resists removal, sweep_tmp can pick it up later, since no
        // open row protects it.
        auto gone = delete_doc_row(engine, up.id);
        if (!gone) continue;
        remove_tree(upload_part_dir(engine.config, up.id));
        ++n;
    }
    return n;
}

void sweep_tmp(Engine& engine, Clock::time_point now, std::int64_t& folders, std::int64_t& files) {
    std::error_code ec;
    fs::directory_iterator it(engine.config.tmp_dir(), ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        auto st = stat_of(p);
        // A folder's mtime moves when an entry is added, renamed or removed in it, so an arriving
        // part makes its folder young again.
        if (!st || time_of(st->st_mtim) >= now - kAbandoned) continue;
        // rfind from position 0 is a starts-with test: "upload-ab12" gives the id "ab12".
        if (S_ISDIR(st->st_mode) && name.rfind(kUploadPrefix, 0) == 0) {
            std::string id = name.substr(kUploadPrefix.size());
            if (upload_is_open(engine, id)) continue;
            if (remove_tree(p)) ++folders;
        } else if (S_ISREG(st->st_mode) && p.extension() == ".part") {
            if (int err = remove_file_quietly(p); err != 0) (void)io_error("cannot remove " + p.string(), err);
            else ++files;
        }
    }
}

void sweep_deleting(Engine& engine, Clock::time_point now, std::int64_t& restored, std::int64_t& removed) {
    std::error_code ec;
    fs::directory_iterator outer(engine.config.blobs_dir(), ec), end;
    if (ec) return;
    for (; outer != end; outer.increment(ec)) {
        if (ec) break;
        std::error_code inner_ec;
        if (!outer->is_directory(inner_ec)) continue;
        for (fs::directory_iterator inner(outer->path(), inner_ec); !inner_ec && inner != end; inner.increment(inner_ec)) {
            const fs::path p = inner->path();
            const std::string name = p.filename().string();
            // The suffix has 9 characters, so "ab12.deleting" (13) leaves the id "ab12". The size
            // test also skips a file named just ".deleting", whose id would be empty.
            if (name.size() <= kDeleting.size() || name.compare(name.size() - kDeleting.size(), kDeleting.size(), kDeleting) != 0)
                continue;
            // The age is taken from ctime because a rename keeps the old mtime: a blob stored
            // months ago and moved aside a minute ago must not look settled.
            auto st = stat_of(p);
            // A deletion may still be running: only leftovers that settled long ago are touched.
            if (!st || time_of(st->st_ctim) >= now - kDeletionSettled) continue;
            std::string id = name.substr(0, name.size() - kDeleting.size());
            auto row = load_doc(engine, "files", id);
            if (!row) continue;
            fs::path blob = blob_path(engine.config, id);
            // A row without its blob means the deletion did not go through, so the bytes return to
            // their place. With no row, or with the blob already in place, the moved-aside copy is
            // surplus.
            if (*row && !stat_of(blob)) {
                if (::rename(p.c_str(), blob.c_str()) != 0) (void)io_error("cannot put " + blob.string() + " back", errno);
                else ++restored;
            } else if (int err = remove_file_quietly(p); err != 0) {
                (void)io_error("cannot remove " + p.string(), err);
            } else {
                ++removed;
            }
        }
    }
}

}  // namespace

// Uploads come first so that a row deleted there no longer shields its folder in sweep_tmp.
// Folders removed along with their row count under "uploads"; "upload_folders" counts those
// sweep_tmp removed.
Json sweep_file_store(Engine& engine, Clock::time_point now) {
    std::int64_t uploads = sweep_uploads(engine, now);
    std::int64_t folders = 0, temp_files = 0, restored = 0, removed = 0;
    sweep_tmp(engine, now, folders, temp_files);
    sweep_deleting(engine, now, restored, removed);
    return Json{{"uploads", uploads},
                {"upload_folders", folders},
                {"temp_files", temp_files},
                {"blobs_restored", restored},
                {"blobs_removed", removed}};
}

}  // namespace vuo
