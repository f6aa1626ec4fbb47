#pragma once
// System administration: settings, sensitivity levels, announcements, help and legal pages, contact
// messages, help topics, the module's public commands, and its own small SQL readers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/engine/list.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// Resources, in the order the module registers them.
Resource settings_resource();
Resource announcements_resource();
Resource sensitivity_levels_resource();
Resource pages_resource();
Resource contact_messages_resource();

// Settings.
struct BuiltinSetting {
    std::string key;
    Json value;
    const char* kind;
    std::string description;
    bool is_public;
};
// The fifteen built-in keys in seed order; the last nine switch the modules of `switchable_modules`.
const std::vector<BuiltinSetting>& builtin_settings();
Result<void> check_setting_value(const std::string& kind, const Json& value);
Result<void> check_new_setting(const Context& ctx, NewDoc& doc);
Result<void> check_setting_change(const Context& ctx, const Document& stored, Json& change);
Result<void> seed_settings(const Context& ctx);
// The installation-wide document of the key (no permission test).
Result<std::optional<Document>> installation_setting(const Context& ctx, const std::string& key);
// The caller's organisation's document of the key, else the installation-wide one (no permission test).
Result<std::optional<Document>> effective_setting(const Context& ctx, const std::string& key);
Result<bool> setting_is_public(const Context& ctx, const std::string& key);
Result<Json> read_setting(const Context& ctx, const Json& args);
Result<Json> list_public_settings(const Context& ctx, const Json& args);

// Sensitivity levels.
Result<void> check_level_range(const Json& data);
Result<void> seed_sensitivity_levels(const Context& ctx);

// Pages.
struct BuiltinPage {
    const char* slug;
    const char* title;
    const char* body;
};
const std::vector<BuiltinPage>& builtin_pages();
Result<void> check_page_slug(const Json& data);
Result<void> seed_pages(const Context& ctx);

// The six small commands.
struct ModuleEntry {
    const char* name;
    const char* title;
};
const std::vector<ModuleEntry>& switchable_modules();
void register_system_commands(Registry& reg);
Result<Json> show_page(const Context& ctx, const Json& args);
Result<Json> list_my_announcements(const Context& ctx, const Json& args);
// The announcements that apply to the caller now, newest first.
Result<std::vector<Document>> announcements_for(const Context& ctx);
Json announcements_json(const Context& ctx, const std::vector<Document>& announcements);
Result<Json> send_contact_message(const Context& ctx, const Json& args);
// The trimmed text of the argument (empty when it is not text), at most `max_chars` characters.
Result<std::string> text_argument(const Json& args, const std::string& name, std::size_t max_chars);
Result<void> check_contact_rate(Engine& engine, const std::string& key);
void notify_contact_admins(const Context& ctx, const std::string& subject, const std::string& message_id);
Result<void> check_contact_message_length(const Context& ctx, NewDoc& doc);
Result<Json> mark_contact_answered(const Context& ctx, const std::string& id);
Result<Json> list_modules(const Context& ctx, const Json& args);

// Help topics.
void register_help_command(Registry& reg);
Result<Json> help_command(const Context& ctx, const Json& args);
Json help_overview(const Context& ctx);
Result<Json> help_topic(const Context& ctx, const std::string& topic);
bool resource_readable(const Context& ctx, const Resource& resource);
bool command_runnable(const Context& ctx, const Command& command);

// The module's own SQL: one statement (SELECT or a PRAGMA with rows), parameters bound to ?1, ?2, ...
// Every row has the statement's column count; any failure is db_error's internal error, with no rows.
using SqlJsonRow = std::vector<Json>;
Result<std::vector<SqlJsonRow>> sql_rows(Engine& engine, const std::string& sql, const SqlParams& params);
Result<std::vector<SqlJsonRow>> sql_rows(const Context& ctx, const std::string& sql, const SqlParams& params);
// The first column of the first row as a number; 0 when there is no row or it is not a number.
Result<double> sql_number(Engine& engine, const std::string& sql, const SqlParams& params);
Result<double> sql_number(const Context& ctx, const std::string& sql, const SqlParams& params);
// NULL and BLOB give null, a REAL that is not finite null; text that is not UTF-8 is a failure.
Result<Json> sql_value_json(const SqlValue& value);
// The organisation a listing is restricted to; list_docs honours it only for administrators.
ListQuery with_org(ListQuery query, std::string org);

// Dashboard figures and usage.
void register_system_overview(Registry& reg);
Result<Json> dashboard_overview(const Context& ctx, const Json& args);
Result<Json> usage_command(const Context& ctx, const Json& args);
Result<Json> org_usage_figures(const Context& ctx, const std::string& org);

// Installation-wide statistics, integrity check, maintenance and backup (system administrators only).
void register_system_admin(Registry& reg);
// The five deletions, each one statement; {"temporary_data","jobs","notifications","outbox_messages","sessions"}.
Result<Json> run_maintenance(const Context& ctx, std::int64_t keep_days);
// The same at a given instant (milliseconds since 1970).
Result<Json> run_maintenance_at(const Context& ctx, std::int64_t keep_days, std::int64_t now_millis);

// Notices of a newer version and of extras, from the download list at VUO_UPDATE_URL (cached in kv).
void register_update_check(Registry& reg);
Result<Json> update_check(const Context& ctx, const Json& args);
// "v1.2.3" -> {1, 2, 3}; pieces that are not plain digits count 0.
std::vector<std::uint64_t> version_numbers(const std::string& version);

// The fixed statements of the figures and of the maintenance, in one list for the query-plan check.
extern const char* const kStatsDocumentsStatement;
extern const char* const kStatsJobsStatement;
extern const char* const kMaintenanceTemporaryStatement;
extern const char* const kMaintenanceJobsStatement;
extern const char* const kMaintenanceNotificationsStatement;
extern const char* const kMaintenanceOutboxStatement;
extern const char* const kMaintenanceSessionsStatement;
extern const char* const kStoredBytesStatement;
extern const char* const kJobsWithStatusStatement;
extern const char* const kJobsFinishedSinceStatement;
extern const char* const kLargestFilesStatement;
extern const char* const kJobsByKindStatement;
extern const char* const kFilesCountStatement;
extern const char* const kUsersCountStatement;
extern const char* const kStorageByMimeStatement;
extern const char* const kStorageByOriginStatement;
extern const char* const kCreditSumStatement;
extern const char* const kOrganizationsStatement;
struct NamedStatement {
    const char* name;
    const char* sql;
};
const std::vector<NamedStatement>& system_fixed_statements();

}  // namespace vuo
