// Requests for information: a question to the team about a place or target, assigned, answered, closed and
// reopened through actions whose status change is one conditional statement, so two of them cannot both win.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/notify/notify_user.h"
#include "modules/register_modules.h"
#include "modules/rfi_priority.h"

namespace vuo {

namespace {

// Text limits count code points, not bytes, so a letter outside ASCII costs the same as any other.
constexpr std::size_t kMaxQuestion = 20000;
constexpr std::size_t kMaxAnswer = 20000;
constexpr std::size_t kMaxLinks = 20;
constexpr std::size_t kMaxNote = 500;
constexpr std::uint64_t kMinePage = 500;
constexpr std::size_t kMineMost = 2000;
// Each kind doubles as the resource name given to get_doc when a link is checked. The refusal in
// check_rfi_links and the help of the links field spell the list out by hand, so a change here has
// to be made there too.
const char* const kLinkKinds[] = {"sources", "reports", "models", "targets", "workspaces"};

// Gives "" alike for data that is not an object, a missing key, a value that is not text and an
// empty text. Where those must be told apart, callers also ask is_text.
std::string text_of(const Json& data, const char* key) {
    if (!data.is_object()) return "";
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

bool is_text(const Json& data, const char* key) {
    if (!data.is_object()) return false;
    auto it = data.find(key);
    return it != data.end() && it->is_string();
}

std::string rfi_link(const std::string& id) { return "#/rfis/" + id; }

// Judges the length only: a missing question passes, which lets an update that leaves the question
// alone go through the same check.
Result<void> check_rfi_question(const Json& data) {
    auto it = data.find("question");
    if (it != data.end() && it->is_string() && code_point_length(it->get_ref<const std::string&>()) > kMaxQuestion)
        return invalid("the question must be at most " + std::to_string(kMaxQuestion) + " characters");
    return {};
}

Error too_many_links() { return invalid("a request can have at most " + std::to_string(kMaxLinks) + " links"); }

// Checks a list of links with the rights of the caller in ctx and stops at the first bad entry.
// Null or no value passes, so links may be left out or cleared. Links are numbered from 1 in the
// refusals.
Result<void> check_rfi_links(const Context& ctx, const Json* value) {
    if (!value || value->is_null()) return {};
    if (!value->is_array()) return invalid("links must be a list");
    if (value->size() > kMaxLinks) return too_many_links();
    std::size_t number = 0;
    for (const Json& entry : *value) {
        const std::string n = std::to_string(++number);
        const std::string kind = text_of(entry, "kind");
        const std::string id = text_of(entry, "id");
        // An entry that is not an object reads as kind "" and is refused here, so the code below
        // can rely on having an object.
        if (std::none_of(std::begin(kLinkKinds), std::end(kLinkKinds), [&](const char* k) { return kind == k; }))
            return invalid("link " + n + ": the kind must be one of sources, reports, models, targets, workspaces");
        // A note may be left out, but one that is present must be text; an explicit null is
        // refused. Reading the key only after contains matters, because operator[] on a const
        // value needs the key to exist.
        if (entry.contains("note")) {
            const Json& note = entry["note"];
            if (!note.is_string() || code_point_length(note.get_ref<const std::string&>()) > kMaxNote)
                return invalid("link " + n + ": the note must be text of at most 500 characters");
        }
        // Whatever kept it from opening, the refusal is the same, so nothing is told about unseen items.
        if (id.empty() || !get_doc(ctx, kind, id))
            return invalid("link " + n + ": that " + kind + " item does not exist or you cannot open it");
    }
    return {};
}

// Appends the new links to the stored ones, keeping duplicates. Only the new ones are checked, so
// a stored link that the person answering cannot open does not block the answer. The limit is
// tested again on the sum: 15 stored and 6 given each pass alone, but 21 together are refused.
Result<Json> merge_rfi_links(const Context& ctx, const Document& request, const Json* value) {
    if (auto checked = check_rfi_links(ctx, value); !checked) return checked.error();
    Json merged = Json::array();
    auto stored = request.data.find("links");
    if (stored != request.data.end() && stored->is_array()) merged = *stored;
    if (value && value->is_array())
        for (const Json& entry : *value) merged.push_back(entry);
    if (merged.size() > kMaxLinks) return too_many_links();
    return merged;
}

// A closed request refuses every change. Otherwise only the question, target and area can be
// frozen, and it is the presence of the key that counts, even if the value sent equals the stored
// one.
Result<void> check_rfi_change(const Document& request, const Json& change) {
    if (doc_str(request, "status") == std::optional<std::string>("closed"))
        return conflict("this request is closed; reopen it before changing it");
    const bool frozen = change.contains("question") || change.contains("target") || change.contains("aoi");
    // The test is on the time of the answer, not on the status. reopen_rfi leaves answered_at in
    // place, so these fields stay frozen after a reopening.
    if (frozen && is_text(request.data, "answered_at"))
        return conflict("the question, target and area cannot change once the request has been answered");
    return {};
}

// Runs the checks first, then sets the starting state over whatever was sent: the status is forced
// to open and a signed-in caller becomes the requester. Closing rights and the notice of an answer
// later depend on that requester.
Result<void> rfi_before_create(const Context& ctx, NewDoc& doc) {
    if (auto r = check_rfi_question(doc.data); !r) return r;
    auto links = doc.data.find("links");
    if (auto r = check_rfi_links(ctx, links != doc.data.end() ? &*links : nullptr); !r) return r;
    doc.data["status"] = "open";
    if (ctx.actor.user_id) doc.data["requester"] = *ctx.actor.user_id;
    return {};
}

Result<void> rfi_before_update(const Context& ctx, const Document& request, Json& change) {
    // The actions write through as_system and need this way past the checks. close_rfi, for one,
    // stores closed_at when the status is already closed, which check_rfi_change would refuse.
    // Links added with an answer were checked before, under the caller's own rights.
    if (ctx.actor.system) return {};
    if (auto r = check_rfi_change(request, change); !r) return r;
    if (auto r = check_rfi_question(change); !r) return r;
    auto links = change.find("links");
    if (links != change.end())
        if (auto r = check_rfi_links(ctx, &*links); !r) return r;
    return {};
}

// The is_text test matters when no requester is stored: text_of then gives "", which must not
// count as a match for an empty user id.
bool is_requester(const Context& ctx, const Document& request) {
    return ctx.actor.user_id && text_of(request.data, "requester") == *ctx.actor.user_id &&
           is_text(request.data, "requester");
}

// Compares the person's clearance with the request's sensitivity: at sensitivity 3, clearance 3
// may read and clearance 2 may not. A level that is missing, not an integer or below 1 is open to
// everyone, and the person is then not even loaded. For a higher level, a person who cannot be
// loaded or turned into an actor counts as unable to read.
bool can_read_rfi(const Context& ctx, const std::string& user, const Document& request) {
    auto level = request.data.find("sensitivity");
    if (level == request.data.end() || !level->is_number_integer() || level->get<std::int64_t>() < 1) return true;
    auto person = load_doc(*ctx.engine, "users", user);
    if (!person || !*person) return false;
    auto actor = actor_for_user(*ctx.engine, **person);
    if (!actor) return false;
    return actor->clearance >= level->get<std::int64_t>();
}

// Picks whom to tell about an answer. There is nobody when no requester is stored, when the
// requester is the one acting, or when their clearance is too low, since the notice carries the
// title and the answer itself.
std::optional<std::string> rfi_recipient(const Context& ctx, const Document& request) {
    if (!is_text(request.data, "requester")) return std::nullopt;
    std::string requester = text_of(request.data, "requester");
    if (ctx.actor.user_id && *ctx.actor.user_id == requester) return std::nullopt;
    if (!can_read_rfi(ctx, requester, request)) return std::nullopt;
    return requester;
}

// Moves the status only if the stored one is still among the allowed ones, and so decides between
// two people acting at once. Call it after all checks and before any other write, notice or event:
// the loser gets the conflict and has changed nothing. A database error is passed on as it is,
// apart from the refusal.
Result<void> move_rfi_status(const Context& ctx, const Document& request, const std::vector<std::string>& allowed,
                             const std::string& status, const std::string& refusal) {
    auto moved = set_status_if(*ctx.engine->db, "rfis", request.id, status, allowed);
    if (!moved) return moved.error();
    if (!*moved) return conflict(refusal);
    return {};
}

std::string request_title(const Document& request) { return text_of(request.data, "title"); }

// Checks the person, claims the status, then stores the assignee and tells them. The person must
// belong to the request's organization, and a missing status counts as active. Clearance is
// checked here because someone who cannot read the request could not answer it.
Result<Json> assign_rfi(const Context& ctx, const Document& request, const Json& args) {
    const std::string user = text_of(args, "user");
    auto person = load_doc(*ctx.engine, "users", user);
    if (!person) return person.error();
    const bool active = *person && (*person)->org == request.org &&
                        (!is_text((*person)->data, "status") || text_of((*person)->data, "status") == "active");
    if (!active) return invalid("choose an active person from your own organization");
    if (!can_read_rfi(ctx, user, request)) return invalid("that person's clearance is too low to read this request");
    // Allowing "assigned" as a starting status is what lets a request be handed from one person to
    // another.
    if (auto moved = move_rfi_status(ctx, request, {"open", "assigned"}, "assigned",
                                     "only an open request can be assigned; this one is already answered or closed");
        !moved)
        return moved.error();
    // The assignee field is read-only for ordinary edits, so the action writes it as the system;
    // the notice and the event below still use the caller's context.
    auto saved = update_doc(as_system(ctx), "rfis", request.id, Json{{"assignee", user}});
    if (!saved) return saved.error();
    if (!ctx.actor.user_id || *ctx.actor.user_id != user)
        notify_user(ctx, user, "info", "Request assigned to you: " + request_title(request),
                    "Please answer it by the due date.", rfi_link(request.id));
    emit_event(ctx, "rfi.assigned", Json{{"rfi", request.id}, {"assignee", user}});
    return Json{{"status", "assigned"}, {"assignee", user}};
}

// Who may answer depends on the assignment. An assigned request takes an answer from its assignee
// alone, who needs no write permission; an unassigned one takes it from anyone with rfis:write.
// The action itself is registered with rfis:read, so this test is what limits it.
Result<Json> answer_rfi(const Context& ctx, const Document& request, const Json& args) {
    if (is_text(request.data, "assignee")) {
        if (!ctx.actor.user_id || *ctx.actor.user_id != text_of(request.data, "assignee"))
            return forbidden("only the person this request is assigned to can answer it");
    } else if (auto allowed = require_permission(ctx, "rfis:write"); !allowed) {
        return allowed.error();
    }
    // Trimming comes before counting, so an answer of nothing but white space has length 0 and is
    // refused.
    const std::string text(trim_white(text_of(args, "answer")));
    const std::size_t length = code_point_length(text);
    if (length < 1 || length > kMaxAnswer)
        return invalid("the answer must be between 1 and " + std::to_string(kMaxAnswer) + " characters");
    auto given = args.find("links");
    // The links are merged before the status moves; a bad link then leaves the request unanswered
    // and open to another try.
    auto links = merge_rfi_links(ctx, request, given != args.end() ? &*given : nullptr);
    if (!links) return links.error();
    if (auto moved = move_rfi_status(ctx, request, {"open", "assigned"}, "answered",
                                     "this request is already answered or closed");
        !moved)
        return moved.error();
    Json change = {{"answer", text},
                   {"answered_by", ctx.actor.user_id ? Json(*ctx.actor.user_id) : Json(nullptr)},
                   {"answered_at", now_text()},
                   {"links", std::move(*links)}};
    auto saved = update_doc(as_system(ctx), "rfis", request.id, std::move(change));
    if (!saved) return saved.error();
    if (auto to = rfi_recipient(ctx, request))
        notify_user(ctx, *to, "success", "Your request was answered: " + request_title(request), text,
                    rfi_link(request.id));
    emit_event(ctx, "rfi.answered", Json{{"rfi", request.id}});
    return Json{{"status", "answered"}};
}

// The patterns are read in order: a denial of deleting requests refuses at once.
bool patterns_grant_delete(const std::vector<std::string>& patterns) {
    // A grant only sets the flag, because a later denial can still overturn it: "rfis:delete"
    // together with "!rfis:delete" is refused in either order. With no matching pattern the answer
    // is no.
    bool granted = false;
    for (const std::string& p : patterns) {
        if (!p.empty() && p[0] == '!') {
            if (permission_matches(std::string_view(p).substr(1), "rfis:delete")) return false;
        } else if (permission_matches(p, "rfis:delete")) {
            granted = true;
        }
    }
    return granted;
}

// The action is registered with rfis:read so that a requester without further rights can close
// their own request; this test does the real limiting. Every status but closed may move to closed,
// which is why the refusal can name that one reason.
Result<Json> close_rfi(const Context& ctx, const Document& request, const Json& args) {
    if (!is_requester(ctx, request) && !ctx.actor.system && !patterns_grant_delete(ctx.actor.permissions))
        return forbidden("only the person who asked, or someone who can delete requests, can close it");
    if (auto moved = move_rfi_status(ctx, request, {"open", "assigned", "answered"}, "closed",
                                     "this request is already closed");
        !moved)
        return moved.error();
    auto saved = update_doc(as_system(ctx), "rfis", request.id, Json{{"closed_at", now_text()}});
    if (!saved) return saved.error();
    // The closing note travels only in the event, as null when none was given; it is not stored on
    // the request.
    emit_event(ctx, "rfi.closed", Json{{"rfi", request.id}, {"note", args.value("note", Json())}});
    return Json{{"status", "closed"}};
}

// Sends an answered or closed request back to "assigned" when it has an assignee and to "open"
// when it has none. A reason of only white space is refused before anything changes.
Result<Json> reopen_rfi(const Context& ctx, const Document& request, const Json& args) {
    const std::string reason(trim_white(text_of(args, "reason")));
    if (reason.empty()) return invalid("say why you are reopening this request");
    const bool assigned = is_text(request.data, "assignee");
    const std::string status = assigned ? "assigned" : "open";
    if (auto moved = move_rfi_status(ctx, request, {"answered", "closed"}, status,
                                     "only an answered or closed request can be reopened");
        !moved)
        return moved.error();
    // Only the closing time is cleared. The earlier answer stays readable until answer_rfi writes
    // a new one over it.
    auto saved = update_doc(as_system(ctx), "rfis", request.id, Json{{"closed_at", nullptr}});
    if (!saved) return saved.error();
    const std::string assignee = text_of(request.data, "assignee");
    // The assignee is told unless they reopened the request themselves or can no longer read it;
    // the notice holds the title and the reason, so clearance is checked afresh.
    if (assigned && !(ctx.actor.user_id && *ctx.actor.user_id == assignee) && can_read_rfi(ctx, assignee, request))
        notify_user(ctx, assignee, "warning", "Request reopened: " + request_title(request), reason,
                    rfi_link(request.id));
    emit_event(ctx, "rfi.reopened", Json{{"rfi", request.id}, {"reason", reason}});
    return Json{{"status", status}};
}

// Adds an overdue flag to each request, worked out on reading and not stored. Times are compared
// as text, which relies on due_at and now sharing one layout that sorts by time. A request without
// a due time, or due exactly now, is not overdue.
Json rfi_entries(const Context& ctx, const std::vector<Document>& requests, const std::string& now) {
    Json items = Json::array();
    for (const Document& r : requests) {
        Json entry = doc_json(ctx, "rfis", r);
        entry["overdue"] = is_text(r.data, "due_at") && text_of(r.data, "due_at") < now;
        items.push_back(std::move(entry));
    }
    return items;
}

// Lists the caller's own requests by role: gathers pages, sorts them and turns them into JSON. The
// count is that of the items returned, so it does not show that more exist beyond the cap.
Result<Json> my_rfis(const Context& ctx, const Json& args) {
    const std::string role = text_of(args, "role");
    if (role != "assigned" && role != "requested") return invalid("role must be \"assigned\" or \"requested\"");
    const std::string field = role == "assigned" ? "assignee" : "requester";
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    // Closed requests are left out by the query itself, so they never crowd open ones out of the 2000.
    ListQuery query = add_eq_filter(ListQuery{}, field, std::string_view(*ctx.actor.user_id));
    query = add_filter(std::move(query), "status", FilterOp::ne, "closed");
    std::vector<Document> gathered;
    // Each page starts where the gathered ones end, and a short page means there are no more. With
    // 1,200 matches the pages hold 500, 500 and 200; with exactly 1,000 a third, empty page ends
    // the loop.
    for (;;) {
        query.limit = kMinePage;
        query.offset = gathered.size();
        auto page = list_docs(ctx, "rfis", query);
        if (!page) return page.error();
        const std::size_t got = page->items.size();
        for (Document& d : page->items) gathered.push_back(std::move(d));
        if (got < kMinePage || gathered.size() >= kMineMost) break;
    }
    // This has to stay after the loop: removing entries while paging would lower gathered.size(),
    // and with it the offset, so the next page would repeat some requests.
    std::erase_if(gathered, [](const Document& d) { return doc_str(d, "status") == std::optional<std::string>("closed"); });
    // The sort is stable, so requests that compare equal keep the order in which the list returned
    // them.
    std::stable_sort(gathered.begin(), gathered.end(), compare_by_priority_due);
    Json items = rfi_entries(ctx, gathered, now_text());
    const std::size_t count = items.size();
    return Json{{"items", std::move(items)}, {"count", count}};
}

Action rfi_action(const char* name, const char* title, const char* help, const char* permission, ActionHandler handler,
                  std::vector<Field> args) {
    Action a = action_permission(action_help(new_action(name, title, std::move(handler)), help), permission);
    for (Field& f : args) a = action_arg(std::move(a), std::move(f));
    return a;
}

// Describes the fields, hooks and actions of a request. The read-only fields are filled by
// rfi_before_create and by the action handlers, so a new read-only field needs a writer there.
Resource rfis_resource() {
    Resource r = new_resource("rfis", "request for information", "Requests for information");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r), "A question someone asks the team about a place or target, with an owner and a due date.");
    r = resource_sort(std::move(r), "created_at", true);
    r = resource_title_field(std::move(r), "title");
    r = resource_fields(std::move(r), {
        field_help(searched(listed(required(text_field("title")))), "The question in a few words"),
        field_help(required(long_field("question")), "The full question: what you need to know and why"),
        field_help(with_default(listed(enum_field("priority", {"low", "normal", "high", "urgent"})), "normal"), "How urgent it is"),
        field_help(with_default(read_only(listed(enum_field("status", {"open", "assigned", "answered", "closed"}))), "open"),
                   "Where the request is: open, assigned, answered or closed"),
        field_help(read_only(ref_field("requester", "users")), "The person who asked"),
        field_help(read_only(listed(ref_field("assignee", "users"))), "The person who should answer; use Assign to set it"),
        field_help(listed(time_field("due_at")), "When an answer is needed"),
        field_help(ref_field("target", "targets"), "The target the question is about"),
        field_help(ref_field("aoi", "aois"), "The area of interest the question is about"),
        field_help(json_field("links"), "Supporting items: a list of {kind, id, note}. Kinds: sources, reports, models, targets, workspaces"),
        field_help(read_only(long_field("answer")), "The answer, once given"),
        field_help(read_only(ref_field("answered_by", "users")), "The person who answered"),
        field_help(read_only(time_field("answered_at")), "When it was answered"),
        field_help(read_only(time_field("closed_at")), "When it was closed"),
        field_help(tags_field("tags"), "Words to group and find requests by"),
        field_help(with_default(int_field("sensitivity"), 0), "People with a lower clearance cannot see this request"),
    });
    r = on_before_create(std::move(r), rfi_before_create);
    r = on_before_update(std::move(r), rfi_before_update);
    // Answer and close ask only for rfis:read because their handlers decide by assignee or
    // requester. Raising the permission here would shut out people those handlers mean to let in.
    return resource_actions(std::move(r), {
        rfi_action("assign", "Assign", "Ask a person in your organization to answer this request. They are told straight away.",
                   "rfis:write", assign_rfi, {field_help(required(ref_field("user", "users")), "The person who should answer")}),
        rfi_action("answer", "Answer", "Give the answer. The person who asked is told.", "rfis:read", answer_rfi,
                   {field_help(required(long_field("answer")), "Your answer"),
                    field_help(json_field("links"), "Supporting items to add: a list of {kind, id, note}")}),
        rfi_action("close", "Close", "Finish this request. A closed request cannot be edited unless it is reopened.",
                   "rfis:read", close_rfi, {field_help(long_field("note"), "A closing remark")}),
        rfi_action("reopen", "Reopen", "Put a request back to work, for example when the answer was not enough.",
                   "rfis:write", reopen_rfi, {field_help(required(long_field("reason")), "Why it is being reopened")}),
    });
}

}  // namespace

// The role argument's two choices must match the texts my_rfis compares with, since it refuses any
// other.
void register_rfis(Registry& reg) {
    add_resource(reg, rfis_resource());
    add_command(reg, command_args(command_permission(command_help(new_command("rfis.mine", "My requests", my_rfis),
                                                                  "Your requests that are not closed, most urgent and earliest due first."),
                                                     "rfis:read"),
                                  {field_help(required(enum_field("role", {"assigned", "requested"})), "assigned to you, or asked by you")}));
}

}  // namespace vuo
