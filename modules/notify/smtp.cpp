/*
 * Delivers one message to a mail server through libcurl. send_smtp_mail checks both mailboxes,
 * builds the text and parses the server address before it connects, so bad input fails without
 * reaching the network. parse_smtp_target settles host, port, TLS mode, greeting and login, and
 * writes a new URL that libcurl must read the same way. deliver then runs the transfer, during
 * which libcurl calls read_upload for the text. The extra test CA is shared between threads under
 * its own mutex, and each delivery works on a copy.
 */
#include "modules/notify/smtp.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "kernel/net/curl_url.h"
#include "kernel/text.h"
#include "kernel/url.h"
#include "modules/notify/mail_settings.h"
#include "modules/notify/mailbox.h"

namespace vuo {

namespace {

constexpr long kSmtpTimeoutSeconds = 8;
// The one text for whatever goes wrong in deliver, be it the connection, TLS, the login, a refusal
// or the timeout; the libcurl error itself is not kept.
constexpr const char* kNotAccepted = "the mail server did not accept the message";

std::mutex test_ca_mutex;
std::string test_ca_pem;

std::string test_ca() {
    std::lock_guard<std::mutex> g(test_ca_mutex);
    return test_ca_pem;
}

// "%41" becomes 4 * 16 + 1 = 65, the letter A. A "%" without two hex digits after it makes the
// whole text invalid, and "+" stays a plus sign.
std::optional<std::string> percent_decoded(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The length test comes first so that the digits are not read past the end: "%4" fails
        // here.
        if (i + 2 >= text.size() || digit(text[i + 1]) < 0 || digit(text[i + 2]) < 0) return std::nullopt;
        out.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
        i += 2;
    }
    return out;
}

// The value of the first "tls" pair of the query; nothing when there is none.
std::optional<std::string> tls_parameter(const std::optional<std::string>& query, bool& broken) {
    broken = false;
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    while (true) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        auto name = percent_decoded(pair.substr(0, eq));
        // A name that can't be decoded is passed over like any other name. "tls" without "=" gives
        // an empty value, which parse_smtp_target refuses for smtp, while a value that can't be
        // decoded sets `broken`.
        if (name && *name == "tls") {
            auto value = percent_decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            if (!value) broken = true;
            return value ? *value : std::string();
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

// Keeps the greeting name to visible ASCII, since it goes into the first SMTP command, where a
// space or line break would change the command. An empty name passes.
bool greeting_name_ok(const std::string& name) {
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// libcurl must read the text as the scheme, host and port that were checked.
bool curl_reads_the_same(const SmtpTarget& target, const std::string& scheme) {
    CurlUrl cu;
    if (!cu.u || curl_url_set(cu.u, CURLUPART_URL, target.url.c_str(), 0) != CURLUE_OK) return false;
    auto s = cu.part(CURLUPART_SCHEME);
    auto host = cu.part(CURLUPART_HOST);
    auto port = cu.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return s && host && port && ascii_lower(*s) == scheme && ascii_lower(*host) == target.host &&
           *port == std::to_string(target.port);
}

// Position of one transfer in its text. It holds only a pointer, so the text must live until the
// transfer ends.
struct Upload {
    const std::string* text;
    std::size_t sent = 0;
};

// Copies at most what libcurl's buffer holds and moves on. Once everything is sent, n is 0, which
// tells libcurl that the upload is complete.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    std::size_t room = size * count;
    std::size_t n = std::min(room, up->text->size() - up->sent);
    std::copy_n(up->text->data() + up->sent, n, buffer);
    up->sent += n;
    return n;
}

// Adds the test CA to the connection's store, beside the system's certificates.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* pem = static_cast<const std::string*>(user);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    if (!bio) return CURLE_SSL_CERTPROBLEM;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    bool any = false;
    // Reads certificates until no further one can be read, so the PEM text may hold several. The
    // store takes its own reference, so this one is freed each time.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
        any = true;
    }
    // A test CA without any readable certificate fails the connection instead of going on with the
    // system's certificates alone.
    return any ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// True only when the whole transfer succeeded. The recipient list, the upload state, the CA copy
// and the text are handed to libcurl as pointers, so they have to stay in place until
// curl_easy_perform returns.
bool deliver(const SmtpTarget& target, const Mailbox& from, const Mailbox& to, const std::string& text) {
    // Sender threads can arrive here together; the flag lets one of them run the global setup
    // while the others wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return false;
    CURL* curl = handle.get();
    SList recipients;
    recipients.add("<" + to.address + ">");
    std::string mail_from = "<" + from.address + ">";
    std::string ca = test_ca();
    Upload upload{&text};

    curl_easy_setopt(curl, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kSmtpTimeoutSeconds);
    // An empty proxy also stops libcurl from taking one from the environment variables.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The certificate must lead to a known CA and also name the host that was connected to.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_test_ca);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ca);
    }
    // With "required" the transfer fails if the server offers no STARTTLS; with "opportunistic" it
    // goes on unencrypted. The other two modes set nothing: smtps has TLS from its scheme, and
    // plain smtp does not ask for it.
    if (target.security == SmtpSecurity::starttls_required) curl_easy_setopt(curl, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL);
    if (target.security == SmtpSecurity::starttls_opportunistic)
        curl_easy_setopt(curl, CURLOPT_USE_SSL, (long)CURLUSESSL_TRY);
    if (target.user) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, target.user->c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, target.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.list);
    // Makes libcurl send a message; without it, the recipient would only be looked up with a
    // command.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    return curl_easy_perform(curl) == CURLE_OK;
}

}  // namespace

std::optional<SmtpTarget> parse_smtp_target(std::string_view text) {
    // The URL parser reads "smtp:///x" as the host "x"; a mail server address must name its host itself.
    auto authority = text.find("://");
    if (authority == std::string_view::npos || authority + 3 >= text.size() ||
        std::string_view("/\\?#").find(text[authority + 3]) != std::string_view::npos)
        return std::nullopt;
    auto url = parse_url(text);
    if (!url || url->host.empty()) return std::nullopt;
    SmtpTarget target;
    target.host = url->host;
    bool broken = false;
    // Read before the scheme is looked at, so a `tls` value that can't be decoded is refused for
    // smtps too. Otherwise smtps ignores the parameter.
    auto tls = tls_parameter(url->query, broken);
    if (broken) return std::nullopt;
    std::uint16_t port = 0;
    if (url->scheme == "smtps") {
        target.security = SmtpSecurity::tls_from_start;
        port = 465;
    } else if (url->scheme != "smtp") {
        return std::nullopt;
    } else if (!tls) {
        port = 25;
    } else if (*tls == "required") {
        target.security = SmtpSecurity::starttls_required;
        port = 587;
    } else if (*tls == "opportunistic") {
        target.security = SmtpSecurity::starttls_opportunistic;
        port = 587;
    } else {
        return std::nullopt;
    }
    // A port in the address wins over the default and leaves the TLS mode alone: port 2525 with
    // tls=required still demands STARTTLS.
    target.port = url->port ? *url->port : port;

    // The path carries the greeting name: "/relay/" becomes "relay". It is decoded only for the
    // check; the URL below takes the encoded form, which libcurl decodes itself.
    std::string_view path = url->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto greeting = percent_decoded(path);
    if (!greeting || !greeting_name_ok(*greeting)) return std::nullopt;
    target.greeting = *greeting;

    // A password without a user name still counts as a login, with an empty user. Both are decoded
    // here because they reach libcurl as plain options, not within a URL.
    if (!url->username.empty() || url->password_given) {
        auto user = percent_decoded(url->username);
        auto password = percent_decoded(url->password);
        if (!user || !password) return std::nullopt;
        target.user = *user;
        target.password = *password;
    }
    // Written anew from the checked parts, with the port spelled out and without login or query.
    // Login and TLS mode travel in SmtpTarget instead.
    target.url = url->scheme + "://" + target.host + ":" + std::to_string(target.port) + "/" + std::string(path);
    if (!curl_reads_the_same(target, url->scheme)) return std::nullopt;
    return target;
}

std::optional<std::string> send_smtp_mail(const std::string& smtp_url, const Json& message) {
    // A missing member or one that is not text reads as empty. An empty recipient is then refused,
    // while an empty subject or body is sent.
    auto text_member = [&](const char* name) -> std::string {
        if (!message.is_object()) return {};
        auto it = message.find(name);
        return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The sender is read at each send, unlike `smtp_url`, which was fixed when the delivery was
    // made.
    auto from = parse_mailbox(mail_setting("VUO_MAIL_FROM").value_or(kDefaultMailFrom));
    if (!from) return "VUO_MAIL_FROM is not an email address";
    auto to = parse_mailbox(text_member("to"));
    if (!to) return "the recipient is not an email address";
    auto text = build_mail_text(*from, *to, text_member("subject"), text_member("body"), std::chrono::system_clock::now());
    if (!text) return "the message could not be built";
    auto target = parse_smtp_target(smtp_url);
    if (!target) return "VUO_SMTP_URL is not a valid mail server address";
    if (!deliver(*target, *from, *to, *text)) return kNotAccepted;
    return std::nullopt;
}

// Replaces the earlier text; an empty one returns to the system's certificates alone. A delivery
// already running keeps the copy it took.
void set_test_mail_ca(std::string pem) {
    std::lock_guard<std::mutex> g(test_ca_mutex);
    test_ca_pem = std::move(pem);
}

}  // namespace vuo
