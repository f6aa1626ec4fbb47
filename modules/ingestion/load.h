#pragma once
// A load job reads one stored file into a source: the request it is given, the target check, the three
// loads (table, picture, grid) and what they share.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/ingestion/table.h"

namespace vuo {

// A new source as the job accepted it: the trimmed name, and kind, category and description when given.
struct NewSourceSpec {
    Json spec = Json::object();
};
using LoadTarget = std::variant<Document, NewSourceSpec>;

struct LoadRequest {
    Document file;
    LoadTarget target;
    ImportOptions options;
    std::chrono::steady_clock::time_point started;
    const JobContext* job = nullptr;
    Context context;
    bool replace = false;
    std::optional<FileFormat> format;
};

// Where a failed load tells its caller which source it wrote into.
struct LoadOutcome {
    std::optional<std::string> source;
    // Rows this load stored; with `total`, what a failure reports it kept.
    std::int64_t stored = 0;
    std::int64_t total = 0;
};

// Exact names only: any other text (other cases included) means "detect".
std::optional<FileFormat> format_from_name(const Json& value);

Result<Json> read_ingest_file(const LoadRequest& request, LoadOutcome& outcome);
Result<void> check_target_source(const LoadTarget& target, FileFormat format, std::int64_t file_sensitivity);
bool has_tiff_magic(std::string_view bytes);
// Writes details the file does not hold yet; a failure is one job log line.
void note_file_details(const LoadRequest& request, const Json& details);
// The "sensitivity" of a files document when it is a whole number above 0, else 0.
std::int64_t file_sensitivity_level(const Document& file);

Result<Json> load_table_file(const LoadRequest& request, ByteSource& bytes, FileFormat format, LoadOutcome& outcome);
Result<Json> load_picture_file(const LoadRequest& request, LoadOutcome& outcome);
Result<Json> load_grid_file(const LoadRequest& request, std::string_view bytes, LoadOutcome& outcome);

// The download of ingest.url: one GET streamed into the file store. Nothing remains of a failed one.
Result<Document> fetch_to_stored_file(const Context& ctx, const std::string& address, std::uint64_t seconds);

// Status "error" with meta.error and meta.failed_ingest (what the load kept); never fails, only prints.
void mark_source_failed(const Context& ctx, const std::string& source, const std::string& message,
                        const Json& failed_ingest);

}  // namespace vuo
