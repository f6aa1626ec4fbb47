#pragma once
// Mailboxes and the text of one outgoing message: headers a mail server and a mail reader take as meant.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vuo {

struct Mailbox {
    std::string name;     // the display name, empty when none was given
    std::string address;  // local part "@" domain
};

// An address ("a@example.com"), or a display name and the address in angle brackets
// ("Vuo Zurur <no-reply@vuo.local>"); white space around it is ignored. An address has one "@" with
// something on both sides and no white space, control character, "<", ">", ",", ";" or double quote.
std::optional<Mailbox> parse_mailbox(std::string_view text);

// As it goes into a From or To header: the bare address, or the name (quoted or as RFC 2047 words when it
// needs it) and the address in angle brackets.
std::string mailbox_header_text(const Mailbox& mailbox);

// RFC 2047 "B" words of at most 75 characters, folded onto continuation lines, for text that is not plain
// ASCII; plain text stays as it is.
std::string header_words(std::string_view text);

// The whole message as sent: Date, From, To, Message-ID and Subject, and for a body that is not short
// ASCII lines the MIME headers of UTF-8 quoted-printable. CR and LF in the subject become spaces, so no
// text can add a header. Line ends are CRLF. None when the subject or body is not valid UTF-8.
std::optional<std::string> build_mail_text(const Mailbox& from, const Mailbox& to, std::string_view subject,
                                           std::string_view body, std::chrono::system_clock::time_point at);

// Quoted-printable (RFC 2045) of a body whose line breaks are CRLF, LF or CR: lines of at most 76
// characters, hard breaks written as CRLF.
std::string quoted_printable(std::string_view body);

}  // namespace vuo
