/*
 * Builds the pieces of text that mailed links need, the link itself and a readable date, from
 * plain strings alone, without an engine or shared state.
 */
#include "modules/access/mail_text.h"

#include "kernel/datetime.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Written out here so the mail never depends on the machine's locale.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// Checks no bounds: text must hold at least from + count characters, which long_date ensures by
// refusing anything shorter than 10.
std::optional<int> digits(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string mailed_link(const std::string& public_url, const std::string& page, const std::string& token) {
    std::string base = public_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/#/" + page + "?token=" + token;
}

std::optional<std::string> long_date(std::string_view time_text) {
    std::string_view text = trim_white(time_text);
    // The length check must come before the digits calls, which index the text directly. For
    // example, "2024-03-05T23:30:00-05:00" gives "5 March 2024", although it is already 6 March in
    // UTC.
    if (text.size() < 10 || !instant_millis(text)) return std::nullopt;
    // The date digits as written are the date in the text's own offset.
    auto year = digits(text, 0, 4);
    auto month = digits(text, 5, 2);
    auto day = digits(text, 8, 2);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
    std::string y = std::to_string(*year);
    while (y.size() < 4) y.insert(y.begin(), '0');
    return std::to_string(*day) + " " + kMonths[*month - 1] + " " + y;
}

}  // namespace vuo
