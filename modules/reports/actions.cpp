/*
 * Holds the actions a user can run on a report: publish, archive, copy, render, share and stop
 * sharing. Status and share link are changed through save_as_system, since callers may not write
 * those fields themselves. Copying creates the report with the caller's own rights and its pages
 * with system rights. Rendering either answers at once or, for a saved file, charges credits and
 * queues a job. register_report_actions attaches all of these to the reports resource.
 */
#include "modules/reports/actions.h"
#include "kernel/json_members.h"

#include "kernel/accounts/secrets.h"
#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "kernel/text.h"
#include "modules/reports/model.h"

namespace vuo {

namespace {

constexpr std::size_t kMaxCopyTitle = 200;

// A missing or non-text status matches nothing, so such a report can be archived but not
// published.
bool status_is(const Document& report, const char* status) {
    const std::string* value = json_text_member(report.data, "status");
    return value && *value == status;
}

// Changes a report's read-only fields with system rights for its organisation and the caller.
Result<Document> save_as_system(const Context& ctx, const Document& report, Json change) {
    // The organisation comes from the report and the user from the caller, so the system rights
    // stay tied to both.
    return update_doc(system_for(ctx, report.org, ctx.actor.user_id), "reports", report.id, std::move(change));
}

// A missing sensitivity, a fractional number or another type counts as 0.
bool sensitivity_zero(const Json& data) {
    const Json* value = json_member(data, "sensitivity");
    if (!value) return true;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 0;
    if (value->is_number_integer()) return value->get<std::int64_t>() == 0;
    return true;
}

}  // namespace

// Pages are numbered from 1 in the order of the list, without looking at pages the report already
// has. It stops at the first failure and leaves the earlier pages in place, so the caller must
// clean up, as duplicate_report does.
Result<void> create_report_pages(const Context& ctx, const std::string& report_id, const std::vector<PageContent>& pages) {
    const Context system = as_system(ctx);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PageContent& page = pages[i];
        Json data{{"report", report_id},
                  {"number", static_cast<std::int64_t>(i + 1)},
                  {"title", page.title ? Json(*page.title) : Json()},
                  {"blocks", page.blocks.is_array() ? page.blocks : Json::array()},
                  {"notes", page.notes ? Json(*page.notes) : Json()}};
        auto created = create_doc(system, "report_pages", std::move(data));
        if (!created) return created.error();
    }
    return {};
}

Result<Json> publish_report(const Context& ctx, const Document& report, const Json&) {
    if (status_is(report, "published")) return conflict("This report is already published.");
    // Since publishing starts from a draft alone, an archived report cannot be published again by
    // this action.
    if (!status_is(report, "draft")) return conflict("Only a draft report can be published.");
    // The time is taken once, so the stored value and the answer agree.
    const std::string at = now_text();
    auto saved = save_as_system(ctx, report, Json{{"status", "published"}, {"published_at", at}});
    if (!saved) return saved.error();
    // Sent after the save has succeeded, so listeners are not told of a report that stayed a
    // draft.
    emit_event(ctx, "reports.published", Json{{"report", report.id}});
    return Json{{"published_at", at}, {"status", "published"}};
}

// Any status except "archived" is accepted, so a draft can be put away without being published. No
// event is sent.
Result<Json> archive_report(const Context& ctx, const Document& report, const Json&) {
    if (status_is(report, "archived")) return conflict("This report is already archived.");
    auto saved = save_as_system(ctx, report, Json{{"status", "archived"}});
    if (!saved) return saved.error();
    return Json{{"status", "archived"}};
}

// Builds the copy in stages: the report first, because its pages need the new id, then the pages,
// then a fresh read for the answer. A title of nothing but white space counts as not given.
Result<Json> duplicate_report(const Context& ctx, const Document& report, const Json& args) {
    std::string title;
    if (const std::string* given = json_text_member(args, "title")) title = std::string(trim_white(*given));
    if (title.empty()) {
        const std::string* stored = json_text_member(report.data, "title");
        // The stored title may already be near the limit, and the prefix adds 8 characters. The
        // cut counts code points and not bytes, so it does not split a multi-byte character.
        title = first_code_points("Copy of " + (stored ? *stored : std::string("report")), kMaxCopyTitle);
    }
    Json data{{"title", title}};
    // Status, publication time and share token are not in this list, so the copy does not take
    // over the original's publication or its public link.
    for (const char* key : {"template", "variables", "summary", "geometry", "tags", "sensitivity"})
        if (const Json* value = json_member(report.data, key); value && !value->is_null()) data[key] = *value;
    auto created = create_doc(ctx, "reports", std::move(data));
    if (!created) return created.error();
    auto pages = load_report_pages(*ctx.engine, report.id);
    if (!pages) return pages.error();
    std::vector<PageContent> contents;
    contents.reserve(pages->size());
    for (const Document& page : *pages) contents.push_back(read_page_content(page));
    // A copy with some of its pages missing is worse than none, so the new report is deleted
    // again. The result of the deletion is ignored to let the caller see the error that caused it.
    if (auto made = create_report_pages(ctx, created->id, contents); !made) {
        (void)delete_doc(as_system(ctx), "reports", created->id);
        return made.error();
    }
    auto copy = get_doc(ctx, "reports", created->id);
    if (!copy) return copy.error();
    return doc_json(ctx, "reports", *copy);
}

// Has two paths: without `as_file` the content is returned directly and costs nothing here; with
// it, the action charges credits, queues a job and answers with that job.
Result<Json> render_report_action(const Context& ctx, const Document& report, const Json& args) {
    const std::string* format_arg = json_text_member(args, "format");
    const std::string format = format_arg ? *format_arg : "html";
    const Json* as_file = json_member(args, "as_file");
    // Only a JSON true selects the file path; the text "true" or the number 1 renders directly.
    if (!(as_file && as_file->is_boolean() && as_file->get<bool>())) {
        if (format == "json") {
            auto form = report_json_form(*ctx.engine, report);
            if (!form) return form.error();
            return Json{{"content", std::move(*form)}, {"format", "json"}, {"mime", "application/json"}};
        }
        auto document = build_report_document(*ctx.engine, ctx, report);
        if (!document) return document.error();
        RenderedReport rendered = render_report(*document, format);
        return Json{{"content", std::move(rendered.content)}, {"format", format}, {"mime", std::move(rendered.mime)}};
    }
    // Refused before the price is asked, so no credits move for a format that cannot be saved.
    if (format == "json")
        return invalid("Only the web page and Markdown can be saved as a file. Choose html or markdown.");
    const std::string* title = json_text_member(report.data, "title");
    const std::string name = title ? *title : "report";
    auto price = quote_credits(ctx, "report.render", 1);
    if (!price) return price.error();
    // Credits are taken before the job is queued, so a caller who cannot pay leaves no job behind.
    // A price of 0 skips the debit.
    if (*price > 0) {
        auto debited = debit_credits(ctx, *price, "Report saved as a file", report.id);
        if (!debited) return debited.error();
    }
    // The payload records the amount charged at this moment, so the job does not depend on a later
    // price.
    Json payload{{"charged", *price}, {"format", format}, {"report", report.id}};
    auto job = enqueue_job(ctx, "report.render", "Save \"" + name + "\" as a file", payload, std::nullopt,
                           /*from_own_button=*/true);
    // The credits were taken for a job that now does not exist, so they are given back. If the
    // refund fails too, its error is returned in place of the queue's.
    if (!job) {
        if (auto refunded = refund_credits(ctx, *price, "Report file could not be queued", report.id); !refunded)
            return refunded.error();
        return job.error();
    }
    return doc_json(ctx, "jobs", *job);
}

// A link can be made for a report in any state; the note tells the caller whether it can be opened
// yet.
Result<Json> share_report(const Context& ctx, const Document& report, const Json&) {
    const std::string note = status_is(report, "published") && sensitivity_zero(report.data)
                                 ? "Anyone with the link can read this report."
                                 : "The link works once the report is published and its sensitivity is 0.";
    // Only the hash of the token is stored, so an existing link cannot be shown again. To get a
    // new one, the caller has to stop sharing and share again.
    if (const std::string* stored = json_text_member(report.data, "share_token"); stored && !stored->empty())
        return Json{{"note", note}, {"shared", true}};
    // The plain token leaves in this one answer while its SHA-256 goes into the report, so reading
    // the stored report does not reveal the link.
    const std::string secret = new_token();
    auto saved = save_as_system(ctx, report, Json{{"share_token", sha256_hex(secret)}});
    if (!saved) return saved.error();
    return Json{{"note", note}, {"share_token", secret}};
}

// Clearing the hash leaves nothing for the old token to match. The call also succeeds when the
// report was not shared.
Result<Json> unshare_report(const Context& ctx, const Document& report, const Json&) {
    auto saved = save_as_system(ctx, report, Json{{"share_token", nullptr}});
    if (!saved) return saved.error();
    return Json{{"share_token", nullptr}};
}

Resource register_report_actions(Resource reports) {
    Action publish = action_help(new_action("publish", "Publish", publish_report),
                                 "Makes a draft report final. Alerts and automations are told about it.");
    Action archive = action_help(new_action("archive", "Archive", archive_report),
                                 "Puts a report away. It stays in the list but is no longer published.");
    Action duplicate = action_help(new_action("duplicate", "Make a copy", duplicate_report),
                                   "Copies the report and all its pages into a new draft.");
    duplicate = action_arg(std::move(duplicate),
                           field_help(text_field("title"), "A name for the copy. Leave empty to use \"Copy of ...\""));
    Action render = new_action("render", "Render", render_report_action);
    render = action_help(std::move(render),
                         "Makes the report as a web page, as Markdown, or as a JSON file. To get a PDF, open the page "
                         "and print to PDF from your browser.");
    // Rendering is given the read permission explicitly, because it does not change the report.
    render = action_permission(std::move(render), "reports:read");
    render = action_arg(std::move(render), field_help(with_default(enum_field("format", {"html", "markdown", "json"}), "html"),
                                                      "The kind of output"));
    render = action_arg(std::move(render),
                        field_help(bool_field("as_file"), "Keep the result as a file in your files (this uses credits)"));
    Action share = action_help(new_action("share", "Share with a link", share_report),
                               "Creates a public link. Only published reports with sensitivity 0 can be opened with it.");
    Action unshare = action_help(new_action("unshare", "Stop sharing", unshare_report),
                                 "Turns the public link off. The old link stops working.");
    // The loop goes through pointers because the elements of a braced list are const and could
    // only be copied. The order here is the order in which the actions are added.
    for (Action* a : {&publish, &archive, &duplicate, &render, &share, &unshare}) reports.actions.push_back(std::move(*a));
    return reports;
}

}  // namespace vuo
