#pragma once
// A mail server stand-in on a loopback port: plain, STARTTLS or TLS from the start with a self-signed
// certificate made when it starts; it can require AUTH PLAIN, refuse recipients or never answer, and it
// records every command line and message it receives.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vuo {

enum class StandInTls { none, starttls, from_start };

struct SmtpStandInOptions {
    StandInTls tls = StandInTls::none;
    std::optional<std::string> user;  // AUTH PLAIN is offered and required when set
    std::string password;
    std::vector<std::string> refused_recipients;  // addresses answered with 550 at RCPT TO
    bool silent = false;                          // accepts connections and never says a word
    std::function<void(const std::string&)> on_line;  // sees each recorded line as it comes (the tool prints)
};

struct SmtpSession {
    std::vector<std::string> lines;  // commands as received, in order; AUTH answers as sent
    std::vector<std::string> messages;  // the DATA of each message, dot-stuffing undone, CRLF kept
    bool tls = false;                   // the session was encrypted when its first message came
    std::optional<std::string> auth_user;
    std::optional<std::string> auth_password;
};

struct SmtpStandInState;

class SmtpStandIn {
public:
    explicit SmtpStandIn(SmtpStandInOptions options = {});
    ~SmtpStandIn();
    SmtpStandIn(const SmtpStandIn&) = delete;
    SmtpStandIn& operator=(const SmtpStandIn&) = delete;

    std::uint16_t port() const;
    const std::string& certificate_pem() const;  // the self-signed certificate, to be trusted by the client
    std::vector<SmtpSession> sessions() const;
    // Waits until that many connections ended (or were held, when silent) or the seconds passed.
    bool wait_for_sessions(std::size_t count, double seconds) const;

private:
    std::shared_ptr<SmtpStandInState> state_;
    std::thread acceptor_;
};

// The header lines of a recorded message (up to the blank line), unfolded lines kept as sent.
std::vector<std::string> message_header_lines(const std::string& message);

}  // namespace vuo
