/*
 * Takes invitations from creation to a new account through create_doc, run_action and
 * execute_command, with a fresh TestKit in each test. The row keeps a hash of the link token and
 * the plain token is in the mail, so the usual path is invite, newest_link, accept. Refusals are
 * compared by message or kind, and the stored row is loaded again to see what a call left behind.
 * Some tests call insert_doc_row, send_invitation_mail, resend_invitation or sign_in_user directly
 * to set up rows or stale copies that the usual path does not give.
 */
#include "modules/access/invitations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/accounts/user_account.h"
#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/access/mail_text.h"
#include "modules/access/shared.h"
#include "tests/modules/access/invitations_outbox.h"

namespace vuo {
namespace {

using testing::anonymous;
using testing::ClockBack;
using testing::failure;
using testing::link_token;
using testing::mail_to;

// Loads the row again, so a check sees what was saved and not the copy a call returned. A failed
// lookup and a missing row both throw, which ends the test with the id in the message instead of
// dereferencing an empty result.
Document stored(const TestKit& kit, const std::string& id) {
    auto doc = load_doc(*kit.engine, "invitations", id);
    if (!doc || !*doc) throw std::runtime_error("invitation " + id + " is gone");
    return **doc;
}

// The context must belong to a user, as user_id is dereferenced unchecked. A user that cannot be
// read gives an empty name.
std::string user_name(const TestKit& kit, const Context& who) {
    auto user = load_doc(*kit.engine, "users", *who.actor.user_id);
    return user && *user ? doc_str(**user, "name").value_or("") : "";
}

// For set-up that has to succeed: a refusal throws. Tests that look at the refusal itself call
// create_doc.
Document invite(const Context& by, const std::string& email, const std::vector<std::string>& roles = {"editor"}) {
    auto inv = create_doc(by, "invitations", Json{{"email", email}, {"roles", roles}});
    if (!inv) throw std::runtime_error("invite " + email + ": " + inv.error().message);
    return *inv;
}

// The token of the newest mail to the address.
std::string newest_link(const TestKit& kit, const std::string& email) {
    // mail_to gives the oldest first, so back() is the latest link, which matters once an
    // invitation has been sent again. An empty string means there is no mail, or no token in it.
    auto mails = mail_to(kit, email);
    return mails.empty() ? "" : link_token(doc_str(mails.back(), "body").value_or(""));
}

// Runs as someone who holds nothing but the link, and through the command, so its argument checks
// apply too. The default password has 11 characters, one more than the minimum of 10.
Result<Json> accept(const TestKit& kit, const std::string& token, const std::string& name = "New Person",
                    const std::string& password = "ten-chars-1") {
    return execute_command(anonymous(kit), "access.accept_invitation",
                           Json{{"token", token}, {"name", name}, {"password", password}});
}

// The list outlives any one kit, since it is static and the listener captures nothing. A test that
// reads it must clear it first.
std::vector<Json>& invited_events() {
    static std::vector<Json> events;
    return events;
}

// Handed to start_test_kit, so the listener is in place before the first invitation is made.
void record_invited(Registry& reg) {
    on_event(reg, "access.invited", [](const Context&, const Event& e) -> Result<void> {
        invited_events().push_back(e.data);
        return {};
    });
}

TEST(InvitationsTest, CreatingStoresTheLinkHashAndMailsTheLinkOnce) {
    invited_events().clear();
    TestKit kit = start_test_kit(record_invited, [](Config& c) { c.public_url = "http://127.0.0.1:8123//"; });
    Context owner = kit_user_context(kit, {"owner"});
    auto inv = create_doc(owner, "invitations",
                          Json{{"email", "New@Example.com"}, {"roles", {"editor"}}, {"message", "See you"}});
    ASSERT_TRUE(inv) << inv.error().message;

    // The address is stored in lower case, and the mail is looked up below under that form.
    EXPECT_EQ(doc_str(*inv, "email"), "new@example.com");
    EXPECT_EQ(doc_str(*inv, "status"), "pending");
    EXPECT_EQ(doc_str(*inv, "invited_by"), owner.actor.user_id);
    auto expires = instant_millis(doc_str(*inv, "expires_at").value_or(""));
    auto created = instant_millis(inv->created_at);
    ASSERT_TRUE(expires && created);
    // Seven days are 7 x 86,400,000 = 604,800,000 ms. The expiry may fall up to five seconds short
    // of that when measured from created_at, as the two times need not be taken at the same
    // instant, but it may not be longer.
    EXPECT_LE(*expires - *created, 604'800'000);
    EXPECT_GT(*expires - *created, 604'800'000 - 5'000);
    // Even the owner who made the invitation sees the hash masked; the real value is compared on
    // the raw row below.
    EXPECT_EQ(doc_json(owner, "invitations", *inv)["token_hash"], "********");

    auto mails = mail_to(kit, "new@example.com");
    ASSERT_EQ(mails.size(), 1u);
    const Document& mail = mails[0];
    std::string token = link_token(doc_str(mail, "body").value_or(""));
    ASSERT_FALSE(token.empty());
    // The row holds the hash of the mailed token, which is how a link is matched to its invitation
    // without the token being stored there.
    EXPECT_EQ(doc_str(stored(kit, inv->id), "token_hash"), sha256_hex(token));
    // Whoever reads the body could accept the invitation, so the outbox row is marked for
    // administrators and filed under the inviting organisation.
    EXPECT_EQ(doc_bool(mail, "admin_only"), true);
    EXPECT_EQ(mail.org, kit.org);

    const std::string inviter = user_name(kit, owner);
    EXPECT_EQ(doc_str(mail, "subject"), "You are invited to join Default organization on Vuo Zurur");
    // The note has its own paragraph between the greeting and the link. The expiry is worded from
    // the stored expires_at, so mail and row name the same day.
    EXPECT_EQ(doc_str(mail, "body"),
              "Hello,\n\n" + inviter + " invited you to join Default organization on Vuo Zurur.\n\n" + inviter +
                  " wrote:\nSee you\n\nOpen this link to choose your password and get started:\n"
                  "http://127.0.0.1:8123/#/accept?token=" + token +
                  "\n\nThe link works once and expires on " + *long_date(*doc_str(*inv, "expires_at")) +
                  ". If you were not expecting this, you can ignore this message.");
    // Exactly one event, carrying the address and the id but no token, so a listener does not
    // receive the link.
    EXPECT_EQ(invited_events(), (std::vector<Json>{Json{{"email", "new@example.com"}, {"invitation", inv->id}}}));
}

TEST(InvitationsTest, RefusesWhatTheInviterMayNotGive) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    Context admin = kit_admin_context(kit);
    // One character of two UTF-8 bytes, 1000 times: 2000 bytes. It is accepted below while 1001
    // plain letters are refused, so the limit counts characters and not bytes.
    std::string e1000;
    for (int i = 0; i < 1000; ++i) e1000 += "\xC3\xA9";
    struct Case {
        const char* name;
        const Context* by;
        Json body;
        std::string message;  // empty: created
    };
    // Who invites decides about superadmin: an owner is refused even when an ordinary role stands
    // beside it, while a system administrator may give it.
    const Case cases[] = {
        {"no roles", &owner, {{"roles", Json::array()}}, "choose at least one role for the new person"},
        {"superadmin by an owner", &owner, {{"roles", {"superadmin"}}},
         "only a system administrator can invite someone as a system administrator"},
        {"superadmin with others by an owner", &owner, {{"roles", {"viewer", "superadmin"}}},
         "only a system administrator can invite someone as a system administrator"},
        {"superadmin by an administrator", &admin, {{"roles", {"superadmin"}}}, ""},
        {"unknown role", &owner, {{"roles", {"viewer", "chief"}}}, "there is no role named \"chief\""},
        {"address taken", &owner, {{"email", kKitAdminEmail}}, "someone with this email already has an account"},
        {"note of 1000 characters", &owner, {{"message", std::string(1000, 'n')}}, ""},
        {"note of 1000 two-byte characters", &owner, {{"message", e1000}}, ""},
        {"note of 1001 characters", &owner, {{"message", std::string(1001, 'n')}},
         "the note can have at most 1000 characters"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Json body = {{"email", "person" + std::to_string(++n) + "@example.com"}, {"roles", {"viewer"}}};
        // The case's fields replace those of a valid body, so the field under test decides the
        // outcome. The counter gives a new address each time, which keeps earlier invitations from
        // affecting later ones; "address taken" puts its own in place.
        body.update(c.body);
        auto made = create_doc(*c.by, "invitations", body);
        if (c.message.empty()) {
            EXPECT_TRUE(made) << c.name << ": " << made.error().message;
        } else {
            EXPECT_EQ(made ? "created" : made.error().message, c.message) << c.name;
        }
    }
    auto given = create_doc(owner, "invitations", Json{{"email", "x@example.com"}, {"token_hash", "abc"}});
    EXPECT_FALSE(given);
    Context viewer = kit_user_context(kit, {"viewer"});
    auto by_viewer = create_doc(viewer, "invitations", Json{{"email", "y@example.com"}});
    ASSERT_FALSE(by_viewer);
    // The kind tells a missing permission apart from a complaint about the body.
    EXPECT_EQ(by_viewer.error().kind, ErrorKind::forbidden);
}

TEST(InvitationsTest, OnlyTheNoteOfAnInvitationCanChange) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    Document inv = invite(owner, "new@example.com", {"viewer"});
    const std::string refused =
        "you cannot change who an invitation is for or what they may do; cancel it and send a new one";
    auto roles = update_doc(owner, "invitations", inv.id, Json{{"roles", {"editor"}}});
    EXPECT_EQ(roles ? "changed" : roles.error().message, refused);
    auto email = update_doc(owner, "invitations", inv.id, Json{{"email", "other@example.com"}});
    EXPECT_EQ(email ? "changed" : email.error().message, refused);
    // Sending back the values already stored is not a change, so a form that submits the whole
    // invitation is not refused. The check compares values and does not just look for the fields.
    EXPECT_TRUE(update_doc(owner, "invitations", inv.id, Json{{"roles", {"viewer"}}, {"email", "new@example.com"}}));
    auto note = update_doc(owner, "invitations", inv.id, Json{{"message", "Welcome"}});
    ASSERT_TRUE(note) << note.error().message;
    EXPECT_EQ(doc_str(*note, "message"), "Welcome");
}

TEST(InvitationsTest, MailWithoutInviterOrOrganizationOrNote) {
    TestKit kit = start_test_kit();
    // Acts inside the organisation but for no person, so invited_by stays empty and the mail has
    // to say "An administrator".
    Context system = system_for(kit_system_context(kit), kit.org, std::nullopt);
    auto inv = create_doc(system, "invitations", Json{{"email", "x@example.com"}, {"roles", {"viewer"}}, {"message", " "}});
    ASSERT_TRUE(inv) << inv.error().message;
    EXPECT_FALSE(doc_str(*inv, "invited_by"));
    auto mails = mail_to(kit, "x@example.com");
    ASSERT_EQ(mails.size(), 1u);
    std::string body = doc_str(mails[0], "body").value_or("");
    // Compared up to the link, because the token after it differs from run to run. There is no
    // "wrote:" paragraph, so a note of one blank counts as no note.
    EXPECT_EQ(body.substr(0, body.find("http")),
              "Hello,\n\nAn administrator invited you to join Default organization on Vuo Zurur.\n\n"
              "Open this link to choose your password and get started:\n");

    // A row that belongs to no organisation: the mail names the product, and the link leads nowhere.
    auto bare = insert_doc_row(*kit.engine, "invitations", std::nullopt,
                               Json{{"email", "y@example.com"}, {"roles", {"viewer"}}, {"status", "pending"},
                                    {"expires_at", invitation_expiry()}},
                               std::nullopt);
    ASSERT_TRUE(bare);
    // The row was inserted without a token_hash and without a mail. This call makes the token,
    // stores its hash and writes the mail, as the checks below show.
    ASSERT_TRUE(send_invitation_mail(kit_system_context(kit), *bare));
    auto bare_mails = mail_to(kit, "y@example.com");
    ASSERT_EQ(bare_mails.size(), 1u);
    EXPECT_EQ(doc_str(bare_mails[0], "subject"), "You are invited to join Vuo Zurur on Vuo Zurur");
    std::string token = link_token(doc_str(bare_mails[0], "body").value_or(""));
    EXPECT_EQ(doc_str(stored(kit, bare->id), "token_hash"), sha256_hex(token));
    // The hash does match this row, so it is the missing organisation that is refused, in the same
    // words as an unknown token.
    EXPECT_EQ(failure(accept(kit, token)), "this invitation link is not valid");
    // From here on, bare is a copy of a row that is gone. Sending must notice this from the
    // database and write no second mail, since its link could not lead to an invitation.
    ASSERT_TRUE(delete_doc_row(*kit.engine, bare->id));
    auto gone = send_invitation_mail(kit_system_context(kit), *bare);
    EXPECT_EQ(gone ? "sent" : gone.error().message, "invitation not found");
    EXPECT_EQ(mail_to(kit, "y@example.com").size(), 1u);
}

TEST(AcceptInvitationTest, CreatesTheAccountSignsInAndWorksOnce) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    Document inv = invite(owner, "new@example.com");
    std::string token = newest_link(kit, "new@example.com");
    ASSERT_FALSE(token.empty());

    // The arguments are checked before the link is looked at, so none of these spends or reveals it.
    EXPECT_EQ(failure(accept(kit, "vuo_unknown", "New Person", "nine-char")),
              "the password must have at least 10 characters");
    EXPECT_EQ(failure(accept(kit, token, "   ")), "command access.accept_invitation: \"name\": must not be empty");
    // Called directly, past the command's argument check that stopped the blank name above with
    // other words, so the function's own check answers.
    EXPECT_EQ(failure(accept_invitation(anonymous(kit), Json{{"token", token}, {"name", " \t"}, {"password", "ten-chars-1"}})),
              "please enter your name");
    EXPECT_EQ(failure(accept(kit, "vuo_unknown")), "this invitation link is not valid");

    // The token still works after the refusals above, so they did not use it up. The blanks around
    // the name are trimmed.
    auto answer = accept(kit, token, " New Person ");
    ASSERT_TRUE(answer) << answer.error().message;
    const Json& user = (*answer)["user"];
    EXPECT_EQ(user["roles"], Json::array({"editor"}));
    EXPECT_EQ(user["name"], "New Person");
    EXPECT_EQ(user["email"], "new@example.com");
    EXPECT_EQ(user["password_hash"], "********");
    EXPECT_TRUE(user["last_login"].is_string());
    EXPECT_TRUE((*answer)["expires_at"].is_string());
    // The answer carries a session token as well as the user. Authenticating with it shows that
    // the person is signed in and belongs to the inviting organisation.
    auto actor = authenticate_token(*kit.engine, (*answer)["token"].get<std::string>());
    ASSERT_TRUE(actor) << actor.error().message;
    EXPECT_EQ(actor->org_id, kit.org);
    EXPECT_EQ(doc_str(stored(kit, inv.id), "status"), "accepted");
    // The stored status "accepted" outlasts the first use, so the second gets its own message
    // instead of "not valid".
    EXPECT_EQ(failure(accept(kit, token)), "this invitation was already used");
}

TEST(AcceptInvitationTest, ALinkExpiresAfterSevenDaysAndASecondMailReplacesIt) {
    // Declared before the kit and so destroyed after it. The clock is put back even when an ASSERT
    // leaves the test early, and later tests do not inherit the shift.
    ClockBack back;
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    Document late = invite(owner, "late@example.com");
    Document early = invite(owner, "early@example.com");
    // Kept for later: the resend below replaces this link, and the old one is then tried again.
    std::string late_token = newest_link(kit, "late@example.com");

    // The two advances add up to 604,795 s + 5.001 s = 604,800.001 s, one millisecond past seven
    // days. The early link is used between them, while there is still time left.
    advance_clock(std::chrono::seconds(604'800 - 5));
    EXPECT_TRUE(accept(kit, newest_link(kit, "early@example.com")));
    advance_clock(std::chrono::milliseconds(5'001));
    EXPECT_EQ(failure(accept(kit, late_token)), "this invitation has expired; ask for a new one");
    // Accepting too late refuses but does not write the status; that is left to the tick below.
    EXPECT_EQ(doc_str(stored(kit, late.id), "status"), "pending");

    // The tick is looked up by name and run by hand, so the test does not wait for a schedule.
    const Tick* tick = nullptr;
    for (const auto& t : kit.engine->registry.ticks)
        if (t.name == "access.expire_invitations") tick = &t.tick;
    ASSERT_NE(tick, nullptr);
    ASSERT_TRUE((*tick)(kit_system_context(kit)));
    EXPECT_EQ(doc_str(stored(kit, late.id), "status"), "expired");
    // This invitation is past its date as well, but it was accepted, and the tick leaves a settled
    // status alone.
    EXPECT_EQ(doc_str(stored(kit, early.id), "status"), "accepted");
    EXPECT_EQ(failure(accept(kit, late_token)), "this invitation has expired; ask for a new one");

    // An expired invitation can no longer be cancelled, yet it can be sent again, which makes it
    // pending with a new expiry.
    auto revoked = run_action(owner, "invitations", late.id, "revoke", Json::object());
    EXPECT_EQ(revoked ? "revoked" : revoked.error().message, "only an invitation that is still waiting can be cancelled");
    auto resent = run_action(owner, "invitations", late.id, "resend", Json::object());
    ASSERT_TRUE(resent) << resent.error().message;
    EXPECT_EQ((*resent)["status"], "pending");
    auto renewed = instant_millis((*resent)["expires_at"].get<std::string>());
    ASSERT_TRUE(renewed);
    // The new seven days count from the moved clock and not from the creation. wall_millis is read
    // after the resend, so the time left is at most 604,800,000 ms and a little less when time has
    // passed between.
    EXPECT_LE(*renewed - wall_millis(), 604'800'000);
    EXPECT_GT(*renewed - wall_millis(), 604'800'000 - 5'000);
    Document again = stored(kit, late.id);
    EXPECT_EQ(doc_str(again, "status"), "pending");
    EXPECT_EQ(doc_value(again, "expires_at"), (*resent)["expires_at"]);
    ASSERT_EQ(mail_to(kit, "late@example.com").size(), 2u);
    std::string fresh = newest_link(kit, "late@example.com");
    EXPECT_EQ(doc_str(again, "token_hash"), sha256_hex(fresh));
    // The message was "expired" before the resend and is "not valid" now: the new hash took the
    // old one's place, so the old token no longer matches a row.
    EXPECT_EQ(failure(accept(kit, late_token)), "this invitation link is not valid");
    EXPECT_TRUE(accept(kit, fresh));
}

TEST(AcceptInvitationTest, RefusesWhenTheAccountCannotBeMadeAsInvited) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context second_admin = kit_user_context(kit, {"superadmin"});

    // An inviter who no longer administers the system cannot hand that on.
    invite(admin, "chief2@example.com", {"superadmin"});
    invite(second_admin, "chief3@example.com", {"superadmin"});
    // The inviter loses the role after the mail went out, so accepting has to look at what the
    // inviter may do now and not at what held when the invitation was made.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "users", *second_admin.actor.user_id, Json{{"roles", {"viewer"}}}));
    EXPECT_EQ(failure(accept(kit, newest_link(kit, "chief3@example.com"))), "this invitation can no longer be used");
    // The same role from an inviter who is still an administrator goes through, so the refusal
    // above comes from the lost role.
    auto chief = accept(kit, newest_link(kit, "chief2@example.com"));
    ASSERT_TRUE(chief) << chief.error().message;
    EXPECT_EQ((*chief)["user"]["roles"], Json::array({"superadmin"}));

    // The address was taken after the invitation went out.
    Context owner = kit_user_context(kit, {"owner"});
    Document taken = invite(owner, "taken@example.com");
    // Makes an account with the address without using the invitation, which stays pending while
    // its address is no longer free.
    ASSERT_TRUE(create_user_account(kit.engine, kit.org, "taken@example.com", "T", {"viewer"}, "ten-chars-1"));
    EXPECT_EQ(failure(accept(kit, newest_link(kit, "taken@example.com"))), "this invitation can no longer be used");
    EXPECT_EQ(doc_str(stored(kit, taken.id), "status"), "pending");

    // A plan with no room left: the invitation keeps waiting.
    Context small = kit_org_context(kit, "Small");
    ASSERT_TRUE(update_doc(kit_system_context(kit), "organizations", *small.actor.org_id, Json{{"plan", "free"}}));
    create_test_user(kit.engine, *small.actor.org_id, {"viewer"});
    create_test_user(kit.engine, *small.actor.org_id, {"viewer"});
    // The two people added above fill the free plan. Inviting still succeeds, since the room is
    // checked when the invitation is accepted.
    Document full = invite(small, "fourth@example.com");
    auto quota_answer = accept(kit, newest_link(kit, "fourth@example.com"));
    ASSERT_FALSE(quota_answer);
    // The failure keeps the quota kind, so a caller can tell it from a bad link; the message is
    // worded for a visitor who cannot change the plan.
    EXPECT_EQ(quota_answer.error().kind, ErrorKind::quota);
    EXPECT_EQ(quota_answer.error().message,
              "this organization has no room for more people right now; ask its owner for help");
    EXPECT_EQ(doc_str(stored(kit, full.id), "status"), "pending");
}

TEST(InvitationActionsTest, RevokeAndResendOnlyWhileTheInvitationWaits) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    Document inv = invite(owner, "new@example.com");
    std::string token = newest_link(kit, "new@example.com");

    auto revoked = run_action(owner, "invitations", inv.id, "revoke", Json::object());
    ASSERT_TRUE(revoked) << revoked.error().message;
    EXPECT_EQ(*revoked, (Json{{"status", "revoked"}}));
    EXPECT_EQ(failure(accept(kit, token)), "this invitation was cancelled");
    auto twice = run_action(owner, "invitations", inv.id, "revoke", Json::object());
    EXPECT_EQ(twice ? "revoked" : twice.error().message, "only an invitation that is still waiting can be cancelled");
    auto resent = run_action(owner, "invitations", inv.id, "resend", Json::object());
    ASSERT_FALSE(resent);
    // The owner has the right to resend, so this is a conflict with the row's status and not a
    // missing permission.
    EXPECT_EQ(resent.error().kind, ErrorKind::conflict);
    EXPECT_EQ(resent.error().message, "this invitation was already used or cancelled; send a new one instead");

    Document used = invite(owner, "used@example.com");
    ASSERT_TRUE(accept(kit, newest_link(kit, "used@example.com")));
    // An accepted invitation is closed to both actions, like a revoked one.
    EXPECT_FALSE(run_action(owner, "invitations", used.id, "resend", Json::object()));
    EXPECT_FALSE(run_action(owner, "invitations", used.id, "revoke", Json::object()));

    Context viewer = kit_user_context(kit, {"viewer"});
    // Still waiting, so its status allows a revoke and the refusal must come from the viewer's
    // role.
    Document waiting = invite(owner, "waiting@example.com");
    auto by_viewer = run_action(viewer, "invitations", waiting.id, "revoke", Json::object());
    ASSERT_FALSE(by_viewer);
    EXPECT_EQ(by_viewer.error().kind, ErrorKind::forbidden);
}

TEST(InvitationActionsTest, AResendFromAnOldCopyCannotUndoARevoke) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    Document inv = invite(owner, "new@example.com");
    // Taken while the invitation is pending, so the copy goes on saying so after the row is
    // revoked.
    Document copy = stored(kit, inv.id);
    ASSERT_TRUE(run_action(owner, "invitations", inv.id, "revoke", Json::object()));

    // Plays a resend that read the row before the revoke was saved. It has to go by the stored
    // status; trusting the copy would make a cancelled invitation pending again.
    auto resent = resend_invitation(owner, copy, Json::object());
    ASSERT_FALSE(resent);
    EXPECT_EQ(resent.error().message, "this invitation was already used or cancelled; send a new one instead");
    Document now = stored(kit, inv.id);
    EXPECT_EQ(doc_str(now, "status"), "revoked");
    // The hash is unchanged and there is no second mail, so the refusal comes before a new token
    // is stored or sent.
    EXPECT_EQ(doc_value(now, "token_hash"), doc_value(copy, "token_hash"));
    EXPECT_EQ(mail_to(kit, "new@example.com").size(), 1u);
}

TEST(InvitationActionsTest, SigningInFromAnOldCopyKeepsTheNewerAccount) {
    TestKit kit = start_test_kit();
    Context person = kit_user_context(kit, {"viewer"});
    auto copy = load_doc(*kit.engine, "users", *person.actor.user_id);
    ASSERT_TRUE(copy && *copy);
    ASSERT_TRUE(update_doc(kit_system_context(kit), "users", (*copy)->id, Json{{"name", "Renamed"}}));
    // The copy still has the old name. Signing in must set last_login on the current row; saving
    // the whole copy would undo the rename.
    auto answer = sign_in_user(kit_system_context(kit), **copy);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["user"]["name"], "Renamed");
    auto now = load_doc(*kit.engine, "users", (*copy)->id);
    EXPECT_EQ(doc_str(**now, "name"), "Renamed");
    EXPECT_TRUE(doc_str(**now, "last_login"));
}

TEST(InvitationRolesTest, OrdinaryRolesLeaveOutSystemAdministration) {
    TestKit kit = start_test_kit();
    // An ordinary name with the superadmin flag set: the checks below have to read the role's row,
    // as comparing names with "superadmin" would miss it.
    ASSERT_TRUE(insert_doc_row(*kit.engine, "roles", kit.org,
                               Json{{"name", "keeper"}, {"perms", {"*"}}, {"superadmin", true}}, std::nullopt));
    Context ctx = kit_system_context(kit);
    struct Case {
        const char* role;
        bool ordinary;
    };
    // A role that does not exist counts as ordinary here, whereas roles_grant_superadmin below
    // reports an unknown name as an error.
    for (const Case& c : {Case{"superadmin", false}, Case{"keeper", false}, Case{"viewer", true},
                          Case{"owner", true}, Case{"no-such-role", true}})
        EXPECT_EQ(is_ordinary_role(ctx, kit.org, c.role), c.ordinary) << c.role;

    auto grants = roles_grant_superadmin(ctx, kit.org, {"viewer", "keeper"});
    EXPECT_TRUE(grants && *grants);
    // An empty list grants nothing and is not an error.
    auto none = roles_grant_superadmin(ctx, kit.org, {});
    EXPECT_TRUE(none && !*none);
    // The first role already settles the answer, yet the unknown second one still fails the call,
    // so a misspelt name is reported wherever it stands in the list.
    auto missing = roles_grant_superadmin(ctx, kit.org, {"superadmin", "ghost"});
    EXPECT_EQ(missing ? "granted" : missing.error().message, "there is no role named \"ghost\"");
}

}  // namespace
}  // namespace vuo
