#pragma once
// Live feeds: a web address read again and again into a data source or into the world events. The feed
// documents and their checks, the read job and the tick that queues reads whose interval has passed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr const char* kFeedJobKind = "maps.geostream_fetch";
inline constexpr std::size_t kMaxFeedRecords = 20000;
inline constexpr std::uint64_t kMaxFeedsPerPass = 10000;
inline constexpr std::uint64_t kFeedTimeoutSeconds = 20;
// Room for 20,000 rich features; a feed is parsed whole in memory, so the upload limit alone is too much.
inline constexpr std::uint64_t kMaxFeedBytes = 64ull << 20;
inline constexpr std::size_t kMaxFeedMessageChars = 500;

struct FeedRead {
    std::vector<NewFeature> records;
    std::size_t skipped = 0;
};

// The hook of both create (data and change are the new data) and update (data as the change leaves it).
Result<void> check_live_feed(const Context& ctx, const Json& data, const Json& change);
Result<Json> fetch_feed_now(const Context& ctx, const Document& feed, const Json& args);
Result<void> queue_due_feeds(const Context& ctx);
// One pass that looks at no more than `most` due feeds, the longest unread first.
Result<void> queue_due_feeds_within(const Context& ctx, std::uint64_t most);
Result<std::int64_t> count_active_feed_jobs(Db& db, const std::optional<std::string>& org, const std::string& kind,
                                            const std::string& feed_id);
std::string feed_job_title(const Document& feed);

// The feeds a pass should queue, oldest read first, decided in one statement: id, org, created_by.
extern const char* const kDueFeedRows;
struct DueFeed {
    std::string id, org, created_by;
    std::optional<std::string> name;
};
Result<std::vector<DueFeed>> due_feed_rows(Db& db, const std::string& now, std::uint64_t limit);

Result<Json> fetch_live_feed(JobContext& job);
// `limit` in bytes; `timeout_seconds` for the whole request.
Result<Json> download_feed(const std::string& url, const std::optional<std::string>& authorization,
                           std::uint64_t limit, std::uint64_t timeout_seconds);
Result<FeedRead> read_feed_records(const Document& feed, const Json& value);
Result<std::int64_t> write_feed_to_source(JobContext& job, const Context& owner, const Document& feed,
                                          const std::vector<NewFeature>& records);
std::vector<std::string> record_fids(const std::vector<NewFeature>& records);
// The smaller of MAX_UPLOAD_MB mebibytes and kMaxFeedBytes.
std::uint64_t feed_byte_limit(std::uint64_t max_upload_mb);

// A number's decimal text or a non-empty text; nothing for anything else.
std::optional<std::string> feed_value_text(const Json& value);

}  // namespace vuo
