/*
 * Follows background jobs and moves files between the local disk and the backend. Short ids are
 * resolved to full ones before a job or file is fetched. Uploads and downloads stream through a
 * reader or writer callback, so the file is not held in memory here as a whole. A download goes to
 * a temporary file that takes the target name only after every step has succeeded.
 */
#include "surfaces/cli/jobs_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>

#include "kernel/text.h"
#include "surfaces/cli/commands.h"
#include "surfaces/cli/short_id.h"
#include "surfaces/cli/show.h"

namespace vuo {
namespace {

// A missing member and one that is not a string look the same to callers, which supply their own
// fallback.
std::optional<std::string> text_member(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A missing or unfamiliar status counts as still running, so a waiting caller keeps looking.
bool ended(const Json& job) {
    auto status = text_member(job, "status");
    return status && (*status == "succeeded" || *status == "failed" || *status == "cancelled");
}

// Closes its descriptor when it goes.
struct Fd {
    // A negative number means there is nothing to close, which is also how a caller takes the
    // closing over.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Two copies would close the same descriptor number twice, perhaps after it had been given to
    // another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string random_suffix() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> dist(0, 15);
    std::string s;
    for (int i = 0; i < 12; ++i) s += "0123456789abcdef"[dist(rd)];
    return s;
}

}  // namespace

// Units are steps of 1000, not 1024: 999 gives "999 bytes", and 1500000 is divided twice and gives
// "1.5 MB".
std::string size_text(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Stops at the last unit, so 5000 TB stays "5000.0 TB" and the index remains inside the table.
    while (value >= 1000.0 && unit < 3) {
        value /= 1000.0;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

// With name "a.csv", size 1500, id "7" and verb "Stored" this gives "Stored a.csv (1.5 KB). File
// id: 7". A missing or negative size is shown as 0 bytes.
std::string file_summary(const std::string& verb, const Json& answer, const std::string& extra) {
    std::string name = text_member(answer, "name").value_or("the file");
    std::string id = text_member(answer, "id").value_or("-");
    std::uint64_t size = 0;
    // Checked first because reading an absent key with [] on a const Json is undefined.
    if (answer.is_object() && answer.contains("size")) {
        const Json& s = answer["size"];
        if (s.is_number_unsigned()) size = s.get<std::uint64_t>();
        else if (s.is_number_integer() && s.get<std::int64_t>() >= 0) size = static_cast<std::uint64_t>(s.get<std::int64_t>());
    }
    return verb + " " + name + " (" + size_text(size) + ")" + extra + ". File id: " + id;
}

std::string upload_content_type(const std::string& file_name) {
    std::size_t dot = file_name.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".csv" gets the general type.
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string ext = file_name.substr(dot + 1);
    // Lowers ASCII letters only, whatever the locale, so "PHOTO.JPG" is found as "jpg".
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "md" || ext == "txt") return "text/plain";
    if (ext == "csv") return "text/csv";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "tif" || ext == "tiff") return "image/tiff";
    if (ext == "pdf") return "application/pdf";
    if (ext == "zip") return "application/zip";
    if (ext == "json" || ext == "geojson") return "application/json";
    return "application/octet-stream";
}

Result<void> cli_jobs(const Backend& backend, const Global& global, Console& console,
                      const std::optional<std::string>& status, const std::optional<std::string>& kind) {
    Query query;
    if (status) query["status"] = *status;
    if (kind) query["kind"] = *kind;
    return list_pages(backend, global, console, "jobs", query, false, std::nullopt);
}

Result<void> cli_job(const Backend& backend, const Global& global, Console& console, const std::string& given_id,
                     bool wait) {
    auto resolved = resolve_short_id(backend, "jobs", given_id);
    if (!resolved) return resolved.error();
    const std::string& id = *resolved;
    auto job = backend.get("jobs", id);
    if (!job) return job.error();
    if (wait) {
        std::string previous;
        bool first = true;
        // Looks, prints and tests before pausing, so a job that has already ended gives one line
        // and no wait. A line is printed again only when it changes: 10%, 10%, 20% gives two
        // lines.
        while (true) {
            std::string line = job_progress_line(*job);
            if (first || line != previous) {
                // Under --json standard output carries only the final JSON.
                std::ostream& to = global.json ? console.err : console.out;
                to << line << "\n";
                to.flush();
                previous = line;
                first = false;
            }
            if (ended(*job)) break;
            console.pause();
            job = backend.get("jobs", id);
            // A failed lookup ends the wait with that error; it is not tried again.
            if (!job) return job.error();
        }
    }
    if (global.json) print_json(console, *job);
    else console.out << answer_text(*job) << "\n";
    // Comes after the printing, so the details are seen even though the command returns an error.
    // This holds without waiting too; a cancelled job is not an error here.
    if (text_member(*job, "status") == "failed")
        return Error{ErrorKind::internal, "the job failed: " + text_member(*job, "error").value_or("no reason was given")};
    return {};
}

Result<void> cli_upload(const Backend& backend, const Global& global, Console& console,
                        const std::filesystem::path& path, const std::optional<std::string>& folder) {
    auto missing = [&] { return not_found("there is no readable file at " + path.string()); };
    // Shared with the reader below, because an Fd cannot be copied and must stay open while the
    // reader exists.
    auto file = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file->fd < 0) return missing();
    struct stat st {};
    // Opening a directory for reading succeeds, so it has to be ruled out here.
    if (::fstat(file->fd, &st) != 0 || S_ISDIR(st.st_mode)) return missing();

    std::string name = path.filename().string();
    // The fallback has no extension, so such a file is sent with the general type.
    if (name.empty() || !valid_utf8(name)) name = "upload";
    ByteSource reader = [file](char* buffer, std::size_t size) -> Result<std::size_t> {
        while (true) {
            // A result of 0 means the end of the file; a read interrupted by a signal is tried
            // again.
            ssize_t n = ::read(file->fd, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return invalid(std::strerror(errno));
        }
    };
    auto answer = backend.upload(name, upload_content_type(name), folder, std::move(reader));
    if (!answer) return answer.error();
    if (global.json) print_json(console, *answer);
    else console.out << file_summary("Stored", *answer, "") << "\n";
    return {};
}

Result<void> cli_download(const Backend& backend, const Global& global, Console& console, const std::string& given_id,
                          const std::filesystem::path& path) {
    auto cannot_write = [&] { return invalid("cannot write to " + path.string() + ". Check the folder exists."); };
    std::error_code ec;
    if (path.empty() || std::filesystem::is_directory(path, ec)) return cannot_write();
    std::filesystem::path temp = path;
    // The temporary file sits beside the target, because rename cannot move a file across file
    // systems.
    temp += ".vuo-" + random_suffix() + ".part";
    // O_EXCL makes the open fail if the name is already taken, so an existing file is never
    // overwritten.
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.fd < 0) return cannot_write();
    // Only once the path is known to be writable is the server asked anything.
    auto resolved = resolve_short_id(backend, "files", given_id);
    if (!resolved) {
        std::filesystem::remove(temp, ec);
        return resolved.error();
    }
    const std::string& id = *resolved;

    ByteSink writer = [&out](std::string_view bytes) -> Result<void> {
        // A write may take only part of the bytes, so the rest is offered again until none are
        // left.
        while (!bytes.empty()) {
            ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error{ErrorKind::internal, std::strerror(errno)};
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    };
    auto answer = backend.download(id, writer);
    Result<void> finished;
    // Flushed to disk before the rename, so the final name does not point to contents that were
    // never stored.
    if (answer && ::fsync(out.fd) != 0) finished = internal_error("cannot write " + temp.string() + ": " + std::strerror(errno));
    int fd = out.fd;
    // Cleared before closing by hand, so the destructor does not close the number again. The close
    // is checked because it can report a late write error.
    out.fd = -1;
    if (::close(fd) != 0 && answer && finished) finished = internal_error("cannot write " + temp.string() + ": " + std::strerror(errno));
    // Until this point a file already at the path is untouched; the rename replaces it in one
    // step.
    if (answer && finished && ::rename(temp.c_str(), path.c_str()) != 0) finished = cannot_write();
    if (!answer || !finished) {
        // Uses the form that does not throw, so a failed removal cannot hide the first error. The
        // backend's error goes before a local one.
        std::filesystem::remove(temp, ec);
        return answer ? finished.error() : answer.error();
    }
    if (global.json) print_json(console, *answer);
    else console.out << file_summary("Saved", *answer, " to " + path.string()) << "\n";
    return {};
}

}  // namespace vuo
