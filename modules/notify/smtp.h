#pragma once
// Sending one message to the mail server named by VUO_SMTP_URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json.h"

namespace vuo {

enum class SmtpSecurity { none, tls_from_start, starttls_required, starttls_opportunistic };

// What a VUO_SMTP_URL says, read through the URL parser.
struct SmtpTarget {
    std::string url;  // what libcurl is given: scheme, host, port and the greeting name; nothing else
    std::string host;
    std::uint16_t port = 0;
    SmtpSecurity security = SmtpSecurity::none;
    std::string greeting;  // announced in EHLO; empty for libcurl's own
    std::optional<std::string> user;
    std::string password;
};

// "smtps" (TLS from the start, port 465) or "smtp" with no `tls` (port 25), `tls=required` or
// `tls=opportunistic` (STARTTLS, port 587); a written port wins. Nothing for any other address.
std::optional<SmtpTarget> parse_smtp_target(std::string_view text);

// Sends the message object {"to", "subject", "body"} from VUO_MAIL_FROM (or the built-in sender);
// nothing on success, else the reason to record on the outbox message.
std::optional<std::string> send_smtp_mail(const std::string& smtp_url, const Json& message);

inline constexpr const char* kDefaultMailFrom = "Vuo Zurur <no-reply@vuo.local>";

// Tests only: a CA certificate (PEM) trusted beside the system's store for mail servers; empty: none.
void set_test_mail_ca(std::string pem);

}  // namespace vuo
