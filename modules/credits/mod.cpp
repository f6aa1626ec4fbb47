/*
 * Registers what the credits module offers: its resources, the seeding at start, the welcome
 * grant, the commands and the repeating jobs. The handlers are defined in the module's other
 * files; what is settled here is their names, permissions, arguments and intervals. Several
 * handlers repeat a default or a permission check of their own, so a change here may need one
 * there.
 */
#include "modules/credits/credits.h"
#include "modules/register_modules.h"

namespace vuo {

// Each helper takes the command by value and hands it back, which is why it is moved through every
// step and assigned again.
static Command command(const char* name, const char* title, const char* help, const char* permission,
                       CommandHandler handler, std::vector<Field> args) {
    Command c = new_command(name, title, std::move(handler));
    c = command_help(std::move(c), help);
    c = command_permission(std::move(c), permission);
    return command_args(std::move(c), std::move(args));
}

void register_credits(Registry& reg) {
    add_resource(reg, price_rules_resource());
    add_resource(reg, credit_packs_resource());
    add_resource(reg, credit_requests_resource());

    // The list names the two kinds that the seeding looks up and fills.
    on_start(reg, "credits.defaults", install_credit_defaults, {"price_rules", "credit_packs"});
    // The handler reads the organization from the "id" in the event's data; an event without that
    // string grants nothing.
    on_event(reg, "organizations.created", grant_welcome_credits);

    // The default quantity of 1 is the same value price_quote falls back to when the argument is
    // missing or not a number.
    add_command(reg, command("credits.quote", "Price of some work",
                             "How many credits some work costs. Free when there is no price.", "credits:read",
                             price_quote,
                             {field_help(required(text_field("action")), "The kind of work, for example acquire.order."),
                              field_help(with_default(float_field("quantity"), 1), "How much work, in the price's unit.")}));
    // credit_usage compares group_by with these same three words, so a new choice also needs a
    // branch there and a grouping expression in usage_series.
    add_command(reg, command("credits.usage", "Credit usage",
                             "What the organization was given and spent, and what is left.", "credits:read",
                             credit_usage,
                             {field_help(text_field("from"), "First day, as YYYY-MM-DD. Defaults to 30 days ago."),
                              field_help(text_field("to"), "Last day, as YYYY-MM-DD. Defaults to today."),
                              field_help(with_default(enum_field("group_by", {"day", "month", "reason"}), "day"),
                                         "How to group the figures.")}));
    // The permission is not the only gate: grant_credits itself refuses an actor that is neither a
    // superadmin nor the system.
    add_command(reg, command("credits.grant", "Give credits",
                             "Add credits to an organization. System administrators only.", "credits:write",
                             grant_credits,
                             {field_help(required(float_field("units")), "How many credits to add."),
                              field_help(required(text_field("reason")), "Why, for the record."),
                              field_help(text_field("org"), "The organization's id. Defaults to your own.")}));
    // This permission is separate from credits:write, so the right to charge can be given without
    // the right to write credits.
    add_command(reg, command("credits.charge_external", "Charge for an outside app",
                             "Lets an outside application bill against the organization's credits. Repeating a "
                             "reference never charges twice.",
                             "credits:charge", charge_external,
                             {field_help(required(text_field("app")), "The name of the app."),
                              field_help(required(float_field("units")), "How many credits to charge."),
                              field_help(required(text_field("reference")), "Your own reference for this charge.")}));

    // Both jobs may run more often than they act. The monthly reference in the ledger and the
    // daily marker make extra passes skip organizations already handled.
    every(reg, "credits.monthly", 21600, grant_monthly_credits);
    every(reg, "credits.low", 3600, low_credit_warning);
}

}  // namespace vuo
