/*
 * Reads outside JSON feeds on a schedule and stores what they return as features of a data source
 * or as world events. A regular pass picks the feeds whose interval has run out and queues one job
 * for each. The job loads the feed, acts as the person who set it up, downloads and parses the
 * address, and hands the records to save_feed_events or write_feed_to_source. Success or failure
 * is then written back to the feed, and the `last_run` set there decides when the feed is due
 * again.
 */
#include "modules/maps/geostreams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "kernel/db/field_set.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_upsert.h"
#include "kernel/features/geojson.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/net/http_client.h"
#include "kernel/net/outside_url.h"
#include "kernel/numbers.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/maps/events.h"
#include "modules/maps/maps.h"

namespace vuo {

namespace {

std::optional<std::string> text_of(const Json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An empty setting counts as not set, so clearing the field in a form brings the default key back.
std::string key_or(const Json& data, const char* key, const char* fallback) {
    auto text = text_of(data, key);
    return text && !text->empty() ? *text : fallback;
}

// A JSON number, or a text that is nothing but a decimal number.
std::optional<double> record_number(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_number_text(value.get_ref<const std::string&>(), false);
    return std::nullopt;
}

// A whole number that fits 64 bits; texts, fractions and larger numbers give none.
std::optional<std::int64_t> whole_number(const Json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer()) return std::nullopt;
    // The library calls an unsigned number an integer too, so values above the signed range are
    // turned away before the signed read could wrap them.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

void print_queue_failure(const std::string& id, const std::string& message) {
    std::cerr << "could not queue feed " << id << ": " << message << std::endl;
}

// Builds the five status fields for one finished run. `run_count` goes up by one, and starts again
// at 1 when the feed could not be loaded, has no whole count, or has reached the 64-bit maximum. A
// failure records a count of 0 and a message cut to kMaxFeedMessageChars.
Json status_change(const Document* stored, bool ok, const std::string& message, std::int64_t count) {
    std::int64_t runs = 1;
    if (stored)
        if (auto n = whole_number(stored->data, "run_count"); n && *n < INT64_MAX) runs = *n + 1;
    return Json{{"last_run", now_text()},
                {"last_status", ok ? "ok" : "error"},
                {"last_message", ok ? message : first_code_points(message, kMaxFeedMessageChars)},
                {"last_count", ok ? count : 0},
                {"run_count", runs}};
}

// Bookkeeping of the system, not a person's change: the feed's own checks would refuse a feed stored with
// a short interval and leave its last_run behind for ever.
void write_feed_status(const JobContext& job, const std::string& feed_id, bool ok, const std::string& message,
                       std::int64_t count) {
    auto stored = load_doc(*job.ctx.engine, "geostreams", feed_id);
    const Document* feed = stored && *stored ? &**stored : nullptr;
    Json change = status_change(feed, ok, message, count);
    FieldValues fields;
    for (const auto& item : change.items()) fields.emplace_back(item.key(), item.value());
    auto written = set_doc_fields(*job.ctx.engine->db, "geostreams", feed_id, fields);
    // A status that cannot be saved is only logged, so it does not change the outcome of a run
    // whose data is already stored.
    if (!written) write_job_log(job, "Could not save the feed's status: " + written.error().message);
}

// `read` is the number of usable records before the cut to kMaxFeedRecords; passing the size after
// the cut would make the last sentence impossible.
std::string run_message(std::int64_t stored, std::size_t skipped, std::size_t read) {
    std::string message = "Loaded " + std::to_string(stored) + " items.";
    if (skipped > 0) message += " " + std::to_string(skipped) + " entries had no usable position and were skipped.";
    if (read > kMaxFeedRecords) message += " Only the first " + std::to_string(kMaxFeedRecords) + " were used.";
    return message;
}

// One complete read: find the owner, check the permission, download, parse, cut, store. Each step
// returns its error at once, and fetch_live_feed turns that error into the feed's status.
Result<Json> read_feed_once(JobContext& job, const Document& feed, std::uint64_t timeout_seconds) {
    auto owner = job_owner_context(job);
    if (!owner) return forbidden("The person who set up this feed can no longer sign in, so it cannot be updated.");
    // Only the exact text "events" selects world events; a missing target means a data source.
    const bool events = text_of(feed.data, "target") == std::optional<std::string>("events");
    // Asked at each run and not only when the feed is set up, since the owner may have lost the
    // permission in between.
    if (!require_permission(*owner, events ? "world_events:write" : "sources:write"))
        return forbidden("The person who set up this feed is no longer allowed to change this data.");
    if (auto r = set_job_progress(job, 0.1, "Reading the feed"); !r) return r.error();
    auto value = download_feed(text_of(feed.data, "url").value_or(""), text_of(feed.data, "auth_header"),
                               feed_byte_limit(job.ctx.engine->config.max_upload_mb), timeout_seconds);
    if (!value) return value.error();
    auto read = read_feed_records(feed, *value);
    if (!read) return read.error();
    // Taken before the resize, because run_message needs the full number to tell that some records
    // were left out.
    const std::size_t total = read->records.size();
    if (total > kMaxFeedRecords) read->records.resize(kMaxFeedRecords);
    if (auto r = set_job_progress(job, 0.4, "Saving what the feed returned"); !r) return r.error();
    auto stored = events ? save_feed_events(job, *owner, feed, read->records)
                         : write_feed_to_source(job, *owner, feed, read->records);
    if (!stored) return stored.error();
    return Json{{"geostream", feed.id}, {"count", *stored}, {"message", run_message(*stored, read->skipped, total)}};
}

}  // namespace

// Selects the feeds due at ?1, at most ?2 of them. A feed without an `enabled` value counts as on,
// and a missing or unreadable `last_run` makes it due at once. An interval below 30 is treated as
// 30, and one that is not a whole number as 300. The longest waiting come first, and feeds that
// never ran come before those, because SQLite sorts NULL lowest.
const char* const kDueFeedRows =
    "SELECT id, org, created_by, json_extract(data, '$.name') FROM docs "
    "WHERE kind = 'geostreams' AND org IS NOT NULL AND created_by IS NOT NULL "
    "AND json_type(data, '$.enabled') IS NOT 'false' "
    "AND (json_type(data, '$.last_run') IS NOT 'text' OR julianday(json_extract(data, '$.last_run')) IS NULL "
    // Whole milliseconds first: the day fraction alone cannot tell 299.9999 seconds from 300.
    "  OR CAST(round((julianday(?1) - julianday(json_extract(data, '$.last_run'))) * 86400000.0) AS INTEGER) / 1000 >= "
    "     CASE WHEN json_type(data, '$.interval_secs') = 'integer' "
    "          THEN max(json_extract(data, '$.interval_secs'), 30) ELSE 300 END) "
    "ORDER BY CASE WHEN json_type(data, '$.last_run') = 'text' THEN julianday(json_extract(data, '$.last_run')) END, id "
    "LIMIT ?2";

Result<std::vector<DueFeed>> due_feed_rows(Db& db, const std::string& now, std::uint64_t limit) {
    auto rows = db_query_rows(db, kDueFeedRows, {now, static_cast<std::int64_t>(limit)});
    if (!rows) return rows.error();
    std::vector<DueFeed> feeds;
    feeds.reserve(rows->size());
    for (const auto& row : *rows) {
        DueFeed feed;
        // These three columns are read as text without a check: the query refuses a NULL org or
        // creator. The name may be NULL, so it is tested first.
        feed.id = std::get<std::string>(row[0]);
        feed.org = std::get<std::string>(row[1]);
        feed.created_by = std::get<std::string>(row[2]);
        if (const auto* name = std::get_if<std::string>(&row[3])) feed.name = *name;
        feeds.push_back(std::move(feed));
    }
    return feeds;
}

std::uint64_t feed_byte_limit(std::uint64_t max_upload_mb) {
    // The limit is compared in megabytes before the shift, so a very large setting cannot overflow
    // 64 bits and end up small. A setting of 5 gives 5 * 1,048,576 = 5,242,880 bytes, unless the
    // feed maximum is lower.
    const std::uint64_t upload = max_upload_mb > (kMaxFeedBytes >> 20) ? kMaxFeedBytes : max_upload_mb << 20;
    return std::min(upload, kMaxFeedBytes);
}

// Gives ids and categories one text form, so the number 42 and the text "42" name the same
// feature. Booleans, null, lists, objects and an empty text give none.
std::optional<std::string> feed_value_text(const Json& value) {
    // Unsigned has to be tested first, as the integer test below is true for unsigned numbers as
    // well and would print those above the signed range as negative.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return plain_decimal_text(value.get<double>());
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    return std::nullopt;
}

std::string feed_job_title(const Document& feed) {
    return "Update feed " + text_of(feed.data, "name").value_or("feed");
}

// `data` is the feed as it would be stored, `change` only what is being set. Values are read from
// the first, while the second tells which checks are needed, so an unrelated edit such as a new
// name does not test the address or the source again.
Result<void> check_live_feed(const Context& ctx, const Json& data, const Json& change) {
    if (change.is_object() && change.contains("url")) {
        auto checked = check_outside_url(text_of(data, "url").value_or(""));
        if (!checked) return checked.error();
    }
    // Checked on every save, whatever was changed. A missing interval passes, 29 is refused and 30
    // is accepted.
    if (auto interval = whole_number(data, "interval_secs"); interval && *interval < 30)
        return invalid("A feed can be read at most every 30 seconds.");
    auto target = text_of(data, "target");
    // A feed for world events needs no data source, so the remaining checks apply only to a source
    // target, which is also what an empty or missing target means.
    if (target && !target->empty() && *target != "source") return {};
    // Changing the target counts as well: a feed switched from events to a source must have a
    // usable source by then.
    if (!change.is_object() || change.empty() || (!change.contains("source") && !change.contains("target"))) return {};
    auto source = text_of(data, "source");
    if (!source || source->empty()) return invalid("Choose the data source this feed should keep up to date.");
    // Looked up as the person saving the feed, so a source they cannot open is refused with the
    // same words as one that does not exist.
    if (!get_doc(ctx, "sources", *source)) return invalid("You cannot use that data source.");
    return {};
}

// Only queues the job and returns its document; the reading happens later in fetch_live_feed.
// Neither `enabled` nor `last_run` is looked at, so a paused feed can still be fetched by hand.
Result<Json> fetch_feed_now(const Context& ctx, const Document& feed, const Json&) {
    auto job = enqueue_job(ctx, kFeedJobKind, feed_job_title(feed), Json{{"geostream", feed.id}}, std::nullopt, false);
    if (!job) return job.error();
    return doc_json(ctx, "jobs", *job);
}

// Counts the jobs for one feed that have not ended yet. A job being cancelled still counts,
// because it may still be writing.
Result<std::int64_t> count_active_feed_jobs(Db& db, const std::optional<std::string>& org, const std::string& kind,
                                            const std::string& feed_id) {
    // `IS` is used for the organization because it matches NULL with NULL, where `=` would find
    // nothing when no organization is given.
    static const std::string sql =
        "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND org IS ?1 AND json_extract(data, '$.kind') = ?2 "
        "AND json_extract(data, '$.status') IN ('queued', 'running', 'cancelling') "
        "AND json_extract(data, '$.payload.geostream') = ?3";
    auto rows = db_query_rows(db, sql, {org ? SqlValue(*org) : SqlValue(std::monostate{}), kind, feed_id});
    if (!rows) return rows.error();
    if (rows->empty()) return std::int64_t{0};
    const auto* n = std::get_if<std::int64_t>(&(*rows)[0][0]);
    return n ? *n : 0;
}

Result<void> queue_due_feeds(const Context& ctx) { return queue_due_feeds_within(ctx, kMaxFeedsPerPass); }

// One pass over the due feeds. Only a failure of the due query itself is returned; trouble with a
// single feed is printed and the loop moves on, so one broken feed does not hold up the others.
Result<void> queue_due_feeds_within(const Context& ctx, std::uint64_t most) {
    auto due = due_feed_rows(*ctx.engine->db, now_text(), most);
    if (!due) return due.error();
    for (const auto& feed : *due) {
        auto user = load_doc(*ctx.engine, "users", feed.created_by);
        if (!user) {
            print_queue_failure(feed.id, user.error().message);
            continue;
        }
        // A feed whose creator is gone or not active is passed over without a message, as its job
        // would have nobody to act for.
        if (!*user || doc_str(**user, "status") != std::optional<std::string>("active")) continue;
        auto active = count_active_feed_jobs(*ctx.engine->db, feed.org, kFeedJobKind, feed.id);
        if (!active) {
            print_queue_failure(feed.id, active.error().message);
            continue;
        }
        // `last_run` changes only when a run ends, so a feed stays due while its job waits or
        // works. Without this check each pass would queue another job for it.
        if (*active > 0) continue;
        const std::string title = "Update feed " + feed.name.value_or("feed");
        // The job is queued in the feed's organization and under its creator; fetch_live_feed
        // later compares that organization with the feed's own.
        auto job = enqueue_job(system_for(ctx, feed.org, feed.created_by), kFeedJobKind, title,
                               Json{{"geostream", feed.id}}, std::nullopt, false);
        if (!job) print_queue_failure(feed.id, job.error().message);
    }
    return {};
}

// Fetches the address once and returns the parsed JSON. Every refusal has its own plain message,
// since these texts end up in the feed's `last_message`. `limit` is in bytes.
Result<Json> download_feed(const std::string& url, const std::optional<std::string>& authorization,
                           std::uint64_t limit, std::uint64_t timeout_seconds) {
    auto client = http_client_for_url(url, timeout_seconds);
    if (!client) return client.error();
    OutboundRequest request;
    // The request uses the address handed back with the client, not the raw setting, so both
    // belong to the same checked target.
    request.url = client->second.url;
    if (authorization) {
        // A control character such as a line break would end the header and let the rest of the
        // value be sent as further headers; tab (9) is the one exception. Reading bytes as
        // unsigned keeps those above 127 from looking negative and being refused.
        for (unsigned char c : *authorization)
            if ((c < 32 && c != 9) || c == 127)
                return invalid("The login header of this feed is not valid. Check it and try again.");
        request.headers.emplace_back("Authorization", *authorization);
    }
    request.body_limit = limit;
    auto answer = client->first.send(request);
    if (!answer) return unavailable("The feed did not answer. Check its address and try again later.");
    // Tested before the general status check so that a redirect gets its own explanation and not
    // just an error code.
    if (auto moved = redirect_refusal(answer->status)) return invalid(std::move(*moved));
    if (answer->status < 200 || answer->status > 299)
        return unavailable("The feed answered with an error (code " + std::to_string(answer->status) + ").");
    // The size comes before `body_cut`, so a body over the limit is reported as too big even when
    // it was also cut short.
    if (answer->body.size() > limit)
        return invalid("The feed is bigger than the upload limit, so it was not read.");
    if (answer->body_cut) return unavailable("The feed stopped answering before it finished.");
    JsonFault fault = JsonFault::none;
    auto value = read_json_text(answer->body, fault);
    if (!value) return invalid("The feed did not return readable JSON data.");
    return std::move(*value);
}

// Brings both feed formats to one list of records. For "json_points" each list entry becomes a
// point and unusable entries are skipped and counted; any other format is read as GeoJSON, where
// an unreadable value fails as a whole.
Result<FeedRead> read_feed_records(const Document& feed, const Json& value) {
    FeedRead read;
    if (text_of(feed.data, "format") == std::optional<std::string>("json_points")) {
        if (!value.is_array())
            return invalid("This feed should be a list of records, each with a latitude and a longitude.");
        const std::string lat_key = key_or(feed.data, "lat_field", "lat");
        const std::string lon_key = key_or(feed.data, "lon_field", "lon");
        for (const auto& item : value) {
            if (!item.is_object()) continue;
            auto lat_value = item.find(lat_key);
            auto lon_value = item.find(lon_key);
            if (lat_value == item.end() || lon_value == item.end()) continue;
            auto lat = record_number(*lat_value);
            auto lon = record_number(*lon_value);
            // Entries outside the valid ranges are skipped, not corrected: latitude 95 drops the
            // entry. The negated comparisons drop NaN too.
            if (!lat || !lon || !(std::fabs(*lat) <= 90) || !(std::fabs(*lon) <= 180)) continue;
            NewFeature record = point_geometry(*lon, *lat, item);
            // Id and label are cleared so that they come only from the feed's own settings: the
            // label from the keys below, the id from `id_field`.
            record.fid.reset();
            record.label.reset();
            for (const char* key : {"label", "name", "title"})
                if (auto text = text_of(item, key)) {
                    record.label = *text;
                    break;
                }
            read.records.push_back(std::move(record));
        }
        // Counts entries of every kind that gave no record, including those that are not objects:
        // 10 entries and 7 records make 3 skipped.
        read.skipped = value.size() - read.records.size();
    } else {
        auto items = geojson_items(value);
        if (!items) return items.error();
        read.records = std::move(*items);
    }
    auto id_field = text_of(feed.data, "id_field");
    // Applies to both formats and replaces an id the record already had. A record without that
    // property, or with a value that has no text form, keeps what it had.
    if (id_field && !id_field->empty())
        for (auto& record : read.records) {
            auto it = record.properties.find(*id_field);
            if (it == record.properties.end()) continue;
            if (auto fid = feed_value_text(*it)) record.fid = *fid;
        }
    return read;
}

// Records without an id are left out, so the result can be shorter than the input and its
// positions do not match the records. In an upsert such records name nothing to replace.
std::vector<std::string> record_fids(const std::vector<NewFeature>& records) {
    std::vector<std::string> fids;
    for (const auto& record : records)
        if (record.fid) fids.push_back(*record.fid);
    return fids;
}

// Stores the records in the feed's data source with the feed's mode, marks the source ready, then
// announces the update. The order matters: the source is not marked and no event is sent unless
// the features were stored.
Result<std::int64_t> write_feed_to_source(JobContext& job, const Context& owner, const Document& feed,
                                          const std::vector<NewFeature>& records) {
    const std::string source_id = text_of(feed.data, "source").value_or("");
    // Opened as the owner at each run, because the source may have been deleted or closed to them
    // since the feed was saved.
    auto source = get_doc(owner, "sources", source_id);
    if (!source) return not_found("The data source of this feed is gone, or you can no longer use it.");
    if (!source->org) return invalid("This data source belongs to no organization.");
    // The features are written under the source's organization, not the feed's.
    const std::string& org = *source->org;
    // A missing mode means replace, and so does any text other than "append" or "upsert" in the
    // choice below.
    const std::string mode = text_of(feed.data, "mode").value_or("replace");
    Engine& engine = *job.ctx.engine;
    // Replacing and upserting delete and insert in one transaction, so a refused insert keeps the old features.
    Result<std::int64_t> stored = mode == "append"   ? insert_features(engine, org, source_id, owner.actor.user_id, records)
                                  : mode == "upsert" ? upsert_features(engine, org, source_id, owner.actor.user_id,
                                                                       record_fids(records), records)
                                                     : replace_features(engine, org, source_id, owner.actor.user_id, records);
    if (!stored) return stored.error();
    // If this fails the run is reported as failed, although the new features are already stored.
    if (auto ready = update_doc(owner, "sources", source_id, Json{{"status", "ready"}}); !ready) return ready.error();
    emit_event(job.ctx, "geostream.updated", Json{{"geostream", feed.id}, {"source", source_id}, {"count", *stored}});
    return *stored;
}

// The job's entry point. An error from loading the feed, or a missing one, returns before any
// status is written; every later outcome is recorded on the feed and then returned unchanged, so a
// failed read also fails the job.
Result<Json> fetch_live_feed(JobContext& job) {
    std::string feed_id;
    if (auto it = job.job.data.find("payload"); it != job.job.data.end() && it->is_object())
        feed_id = text_of(*it, "geostream").value_or("");
    auto loaded = load_doc(*job.ctx.engine, "geostreams", feed_id);
    if (!loaded) return loaded.error();
    // A feed of another organization is answered like a missing one, so the payload alone cannot
    // make a job read across organizations.
    if (!*loaded || (**loaded).org != job.job.org) return not_found("This feed no longer exists.");
    auto outcome = read_feed_once(job, **loaded, kFeedTimeoutSeconds);
    if (outcome) write_feed_status(job, feed_id, true, (*outcome)["message"].get<std::string>(), (*outcome)["count"].get<std::int64_t>());
    else write_feed_status(job, feed_id, false, outcome.error().message, 0);
    return outcome;
}

void register_live_feeds(Registry& reg) {
    Resource r = new_resource("geostreams", "geostream", "Live feeds");
    r = resource_group(std::move(r), "maps");
    r = resource_help(std::move(r), "A web address that is read again and again to keep a data source or the world events up to date.");
    r = resource_fields(std::move(r), {
        searched(listed(required(text_field("name")))),
        field_help(required(url_field("url")), "Where the feed is. It must be a public web address."),
        field_help(listed(with_default(enum_field("target", {"source", "events"}), "source")), "What the feed updates"),
        field_help(ref_field("source", "sources"),
                   "The data source to keep up to date (needed when the target is a source)"),
        field_help(with_default(enum_field("format", {"geojson", "json_points"}), "geojson"),
                   "geojson, or a plain list of records with a latitude and a longitude"),
        field_help(text_field("lat_field"), "For json_points: the name of the latitude field (default lat)"),
        field_help(text_field("lon_field"), "For json_points: the name of the longitude field (default lon)"),
        field_help(text_field("id_field"),
                   "The property that identifies a feature, used to update the same feature next time"),
        field_help(with_default(enum_field("mode", {"replace", "append", "upsert"}), "replace"),
                   "Replace everything, add to it, or update matching features and add new ones"),
        field_help(listed(with_default(int_field("interval_secs"), 300)), "Seconds between reads, at least 30"),
        field_help(listed(with_default(bool_field("enabled"), true)), "Turn off to pause the feed"),
        field_help(secret_field("auth_header"), "Sent as the Authorization header, when the feed needs a login"),
        read_only(listed(time_field("last_run"))),
        read_only(listed(enum_field("last_status", {"ok", "error"}))),
        read_only(long_field("last_message")),
        read_only(int_field("last_count")),
        read_only(int_field("run_count")),
    });
    // For a new feed the data is passed as the change as well, so every value given counts as just
    // set and is checked.
    r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& doc) { return check_live_feed(ctx, doc.data, doc.data); });
    // The merged data supplies the values and the bare change tells which keys were touched;
    // passing the merged data twice would check the address on every edit.
    r = on_before_update(std::move(r), [](const Context& ctx, const Document& stored, Json& change) {
        return check_live_feed(ctx, data_after_change(stored.data, change), change);
    });
    r = resource_actions(std::move(r), {action_help(new_action("run_now", "Fetch now", fetch_feed_now),
                                                    "Read the feed straight away instead of waiting for its next turn.")});
    add_resource(reg, std::move(r));

    JobKind kind = new_job_kind(kFeedJobKind, "Update a live feed", fetch_live_feed);
    kind.help = "Reads a live feed once and updates the data source or the world events it feeds.";
    kind.args = {field_help(required(text_field("geostream")), "The live feed to read")};
    add_job_kind(reg, job_kind_permission(std::move(kind), "maps:write"));

    // The pass itself only queues jobs, so a slow feed address does not delay it.
    every(reg, "maps.geostreams", 30, queue_due_feeds);
}

}  // namespace vuo
