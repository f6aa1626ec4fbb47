/*
 * Turns mailbox texts into a name and an address, and builds the complete text of a message from
 * two mailboxes, a subject and a body. build_mail_text writes the headers first, passing names and
 * the subject through helpers that quote or encode them and turn line breaks into spaces. It then
 * splits the body into lines and sends them as they are when they are short ASCII, or as
 * quoted-printable otherwise. The functions share no mutable state, so they can run on several
 * sender threads at once.
 */
#include "modules/notify/mailbox.h"

#include <ctime>
#include <vector>

#include "kernel/base64.h"
#include "kernel/document.h"
#include "kernel/text.h"

namespace vuo {

namespace {

constexpr std::size_t kLongestPlainLine = 998;  // the hard line limit of RFC 5322
constexpr std::size_t kWordBytes = 45;          // 60 Base64 characters: a word of 72 with its frame
constexpr std::size_t kQpLine = 76;

// Covers both control ranges, below 0x20 and 0x7f to 0x9f, so a line break can't slip into an
// address and from there into a header or an SMTP command.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// The first checks demand exactly one "@" with text on both sides: "@b", "a@" and "a@b@c" all
// fail. The loop then goes by code point, so white space outside ASCII is refused too.
bool valid_address(std::string_view address) {
    auto at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    std::size_t pos = 0;
    while (pos < address.size()) {
        auto cp = next_code_point(address, pos);
        if (!cp || is_white_space(*cp) || is_control(*cp)) return false;
        if (*cp == '<' || *cp == '>' || *cp == ',' || *cp == ';' || *cp == '"') return false;
    }
    return true;
}

bool plain_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// Encoded words need full groups of four: 44 bytes give 59 characters and one "=".
std::string base64_padded(std::string_view bytes) {
    std::string out = base64_unpadded(bytes);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

// Name text without the quotes around it, its backslash escapes undone.
std::string unquoted_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
    std::string out;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // The second test keeps the closing quote from being taken as an escaped character: a
        // backslash right before it stays in the name as it is.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        out.push_back(name[i]);
    }
    return out;
}

std::string line_breaks_as_spaces(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// The body's lines without their breaks (CRLF, LF or CR).
std::vector<std::string_view> body_lines(std::string_view body) {
    // The views point into `body`, which must outlive them. There is at least one line: an empty
    // body gives one empty line, and "a\r\n" gives "a" and an empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\r' && body[i] != '\n') continue;
        lines.push_back(body.substr(start, i - start));
        // CRLF is one break; without this step its LF would add an empty line.
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(body.substr(start));
    return lines;
}

// Decides whether a body can go out unencoded. Tabs may stay, but one byte above 0x7e or one line
// over 998 bytes sends the whole body through quoted_printable.
bool short_ascii_lines(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        if (line.size() > kLongestPlainLine) return false;
        for (unsigned char c : line)
            if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
    }
    return true;
}

std::string date_header(std::chrono::system_clock::time_point at) {
    // Day and month names come from fixed tables because a mail date needs the English ones,
    // whatever the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

std::optional<Mailbox> parse_mailbox(std::string_view text) {
    if (!valid_utf8(text)) return std::nullopt;
    std::string_view t = trim_white(text);
    if (t.empty() || t.back() != '>') {
        if (!valid_address(t)) return std::nullopt;
        return Mailbox{"", std::string(t)};
    }
    // The last "<" opens the address, so an earlier one belongs to the name. In "Desk <a@b>" it
    // stands at 5 of 10 characters, and the address is the 10 - 5 - 2 = 3 characters after it.
    auto open = t.rfind('<');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view address = t.substr(open + 1, t.size() - open - 2);
    if (!valid_address(address)) return std::nullopt;
    std::string name = unquoted_name(trim_white(t.substr(0, open)));
    // A name with CR, LF or NUL is refused after unquoting, so an escaped one is found as well.
    std::size_t pos = 0;
    while (pos < name.size()) {
        auto cp = next_code_point(name, pos);
        if (!cp || *cp == '\r' || *cp == '\n' || *cp == 0) return std::nullopt;
    }
    return Mailbox{std::move(name), std::string(address)};
}

std::string header_words(std::string_view text) {
    // Text holding "=?" is encoded even when it is ASCII, since a mail reader could take it for an
    // encoded word and decode it. The 80 characters held back leave room on the line for the
    // header's name and what else stands there.
    if (plain_ascii(text) && text.find("=?") == std::string_view::npos && text.size() <= kLongestPlainLine - 80)
        return std::string(text);
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        std::size_t end = pos;
        // Whole code points only, so each word decodes on its own.
        while (end < text.size()) {
            std::size_t next = end;
            if (!next_code_point(text, next)) next = end + 1;
            // After 44 ASCII letters a two-byte character would make 46 bytes, so the word ends at
            // 44 and the character starts the next one. `end > start` makes each word take at
            // least one step, so the outer loop always advances.
            if (next - start > kWordBytes && end > start) break;
            end = next;
        }
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64_padded(text.substr(start, end - start)) + "?=";
        pos = end;
    }
    return out;
}

std::string mailbox_header_text(const Mailbox& mailbox) {
    if (mailbox.name.empty()) return mailbox.address;
    std::string name = line_breaks_as_spaces(mailbox.name);
    std::string shown;
    // Encoding is tested before quoting because a mail reader does not decode words inside a
    // quoted string. A name such as Desk "A" needs only quotes and becomes "Desk \"A\"".
    if (!plain_ascii(name) || name.find("=?") != std::string::npos) {
        shown = header_words(name);
    } else if (name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
        shown = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\') shown.push_back('\\');
            shown.push_back(c);
        }
        shown += "\"";
    } else {
        shown = name;
    }
    return shown + " <" + mailbox.address + ">";
}

std::string quoted_printable(std::string_view body) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    bool first = true;
    for (auto line : body_lines(body)) {
        if (!first) out += "\r\n";
        first = false;
        std::size_t width = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            bool last = i + 1 == line.size();
            std::string piece;
            // A space or tab at the end of a line could be stripped on the way, so there it takes
            // the escaped branch and becomes =20 or =09.
            if ((c == ' ' || c == '\t') && !last) {
                piece.assign(1, static_cast<char>(c));
            } else if (c >= 33 && c <= 126 && c != '=') {
                piece.assign(1, static_cast<char>(c));
            } else {
                piece = {'=', hex[c >> 4], hex[c & 15]};
            }
            // Room is kept for the "=" of a soft break.
            if (width + piece.size() > kQpLine - 1) {
                out += "=\r\n";
                width = 0;
            }
            out += piece;
            width += piece.size();
        }
    }
    return out;
}

std::optional<std::string> build_mail_text(const Mailbox& from, const Mailbox& to, std::string_view subject,
                                           std::string_view body, std::chrono::system_clock::time_point at) {
    if (!valid_utf8(subject) || !valid_utf8(body)) return std::nullopt;
    // The sender's domain follows the new id in Message-ID. The address must hold an "@", as one
    // from parse_mailbox does.
    auto domain = from.address.substr(from.address.rfind('@') + 1);
    std::string text;
    text += "Date: " + date_header(at) + "\r\n";
    text += "From: " + mailbox_header_text(from) + "\r\n";
    text += "To: " + mailbox_header_text(to) + "\r\n";
    text += "Message-ID: <" + new_id() + "@" + domain + ">\r\n";
    text += "Subject: " + header_words(line_breaks_as_spaces(subject)) + "\r\n";
    auto lines = body_lines(body);
    if (short_ascii_lines(lines)) {
        text += "\r\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) text += "\r\n";
            text += lines[i];
        }
    } else {
        text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        text += quoted_printable(body);
    }
    // Neither branch ends the last body line, so this closes it for both.
    text += "\r\n";
    return text;
}

}  // namespace vuo
