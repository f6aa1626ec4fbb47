/*
 * Runs a small SMTP server on a loopback port inside the test process and keeps what its clients
 * send. The constructor prepares a certificate, a TLS context and a listening socket, then starts
 * an acceptor thread that gives each accepted client its own thread and its own session record. A
 * connection thread reads lines, records them, picks replies from the options and files finished
 * messages. All threads share one state object through a shared pointer, and its mutex guards what
 * changes while they run. Tests wait for connections to end, then read a copy of the sessions;
 * destruction stops the acceptor before it joins the connections.
 */
#include "tests/modules/notify/smtp_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vuo {

// The options, port, certificate and TLS context are set before the acceptor thread starts and not
// changed afterwards, so threads read them without the lock. The mutex guards sessions, ended and
// connections. A thread that still holds the shared pointer keeps all of this alive.
struct SmtpStandInState {
    SmtpStandInOptions options;
    int listener = -1;
    std::uint16_t port = 0;
    std::string pem;
    SSL_CTX* tls = nullptr;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<SmtpSession> sessions;
    std::size_t ended = 0;
    std::vector<std::thread> connections;

    // Runs when the last shared pointer goes, so the listener isn't closed while the accept loop
    // still polls it. The checks cover a constructor that threw halfway.
    ~SmtpStandInState() {
        if (tls) SSL_CTX_free(tls);
        if (listener >= 0) ::close(listener);
    }
};

namespace {

// Waits are cut into slices this long, so a thread blocked in poll notices the stop flag within
// about 100 ms.
constexpr int kPollMillis = 100;
constexpr auto kIdleLimit = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("smtp stand-in: " + what); }

// Issuer and subject in the context are the same certificate because it signs itself. X509_add_ext
// stores a copy, so the local extension is freed here.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A fresh P-256 key and a self-signed certificate for 127.0.0.1 and localhost, valid for a day.
SSL_CTX* make_tls_context(std::string& pem) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) fail("key");
    // Version numbers in X.509 count from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    std::uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The mask clears the top bit, which keeps the serial number from going negative where long
    // has 32 bits.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(serial & 0x7fffffff));
    // Starting an hour in the past keeps the certificate valid for a client whose clock runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("smtp stand-in"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    // "hash" derives the identifier from the certificate's public key, so the key must be set
    // before this call.
    add_extension(cert, NID_subject_key_identifier, "hash");
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // The signature covers every field and extension above, so anything added to the certificate
    // must come before it.
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("sign");

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) fail("tls context");
    // The context took its own references to the certificate and key, so the local ones are
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// EVP_DecodeBlock turns every four characters into three bytes and counts padding as zero bytes,
// so the padding is taken off afterwards. "AGEAYg==" gives n = 6 and pad = 2, leaving four bytes:
// NUL, a, NUL, b. Malformed text gives an empty string.
std::string decode_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(pad, static_cast<std::size_t>(n)));
    return out;
}

// The word must be given in upper case; the line may use either. The character after it must be a
// space, a colon or the end of the line, so "mail FROM:<a>" matches MAIL and "MAILBOX" doesn't.
bool starts_with_word(const std::string& line, const char* word) {
    std::size_t n = std::char_traits<char>::length(word);
    if (line.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
    return line.size() == n || line[n] == ' ' || line[n] == ':';
}

// One client connection, plain or encrypted.
class Conn {
public:
    // Takes over the descriptor: the destructor closes it, after ending TLS if that was started.
    // The idle clock starts here, so a client that never speaks is also timed out.
    Conn(int fd, SmtpStandInState& state) : fd_(fd), state_(state), last_(std::chrono::steady_clock::now()) {}
    ~Conn() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }

    // From here on, send and fill go through ssl_. It is set before the handshake finishes, so
    // encrypted() is true even after a failed one, and callers must end the session on false.
    bool start_tls() {
        buffer_.clear();  // nothing sent before the handshake may count after it
        ssl_ = SSL_new(state_.tls);
        SSL_set_fd(ssl_, fd_);
        return SSL_accept(ssl_) == 1;
    }
    bool encrypted() const { return ssl_ != nullptr; }

    bool send(const std::string& line) {
        std::string bytes = line + "\r\n";
        std::size_t sent = 0;
        // One write may take only part of the bytes, so the loop goes on from where it stopped. On
        // a plain socket MSG_NOSIGNAL makes a vanished client an error return instead of a SIGPIPE
        // that would end the test process.
        while (sent < bytes.size()) {
            int n = ssl_ ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                         : static_cast<int>(::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // A line without its CRLF; none when the client went away, the stand-in stops or the client idles.
    std::optional<std::string> read_line() {
        while (true) {
            // The buffer is searched before more is read, because one read can bring several
            // lines. With "NOOP\r\nQUIT\r\n" the first call returns NOOP and the second finds QUIT
            // without touching the socket. A partial line stays buffered until its CRLF arrives.
            auto nl = buffer_.find("\r\n");
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 2);
                return line;
            }
            if (!fill()) return std::nullopt;
        }
    }

    // Holds the connection open without answering until the client leaves or the stand-in stops.
    void hold() {
        while (fill()) buffer_.clear();
    }

private:
    bool fill() {
        // TLS may already hold decrypted bytes that poll can't see on the socket. Waiting for the
        // socket then could stall although data is there, so pending bytes skip the wait.
        while (!(ssl_ && SSL_pending(ssl_) > 0)) {
            if (state_.stop.load() || std::chrono::steady_clock::now() - last_ > kIdleLimit) return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, kPollMillis);
            // A signal that interrupts poll isn't a failure; the loop checks the stop flag and
            // idle limit again and waits on.
            if (r < 0 && errno != EINTR) return false;
            if (r > 0) break;
        }
        char piece[4096];
        int n = ssl_ ? SSL_read(ssl_, piece, sizeof piece) : static_cast<int>(::recv(fd_, piece, sizeof piece, 0));
        if (n <= 0) return false;
        buffer_.append(piece, static_cast<std::size_t>(n));
        last_ = std::chrono::steady_clock::now();
        return true;
    }

    int fd_;
    SmtpStandInState& state_;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    std::chrono::steady_clock::time_point last_;
};

// Keeps an index instead of a reference, because the accept loop can grow the sessions vector and
// move its elements. Each access looks the element up again under the lock.
class Session {
public:
    Session(SmtpStandInState& state, std::size_t index) : state_(state), index_(index) {}

    void record(const std::string& line) {
        {
            std::lock_guard<std::mutex> g(state_.mutex);
            state_.sessions[index_].lines.push_back(line);
        }
        // Called after the lock is released, so the callback may itself ask for sessions(). It
        // runs on the connection's thread, so clients connected at the same time can call it
        // concurrently.
        if (state_.options.on_line) state_.options.on_line(line);
    }
    template <class Fn>
    void edit(Fn fn) {
        // The lock is held while fn runs and isn't recursive, so fn must not call record or edit.
        std::lock_guard<std::mutex> g(state_.mutex);
        fn(state_.sessions[index_]);
    }

private:
    SmtpStandInState& state_;
    std::size_t index_;
};

// The decoded response is an identity, a NUL, the user, a NUL and the password; the identity is
// ignored. For NUL, a, NUL, b the separators are at 0 and 2, which gives user "a" and password
// "b". With fewer than two NULs it is refused and nothing is stored.
bool check_plain_auth(const std::string& response, const SmtpStandInOptions& options, Session& session) {
    std::string decoded = decode_base64(response);
    auto first = decoded.find('\0');
    auto second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
    if (second == std::string::npos) return false;
    std::string user = decoded.substr(first + 1, second - first - 1);
    std::string password = decoded.substr(second + 1);
    // Stored before the comparison, so a test can also see the credentials of a refused sign-in.
    session.edit([&](SmtpSession& s) {
        s.auth_user = user;
        s.auth_password = password;
    });
    return options.user && user == *options.user && password == options.password;
}

// For "RCPT TO:<x@y>" the brackets are at 8 and 12, and the three characters between them are
// returned. A line without both brackets gives an empty string, as does "<>".
std::string address_in(const std::string& line) {
    auto open = line.find('<');
    auto close = line.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return {};
    return line.substr(open + 1, close - open - 1);
}

void serve_session(Conn& conn, SmtpStandInState& state, Session& session) {
    const SmtpStandInOptions& options = state.options;
    // With TLS from the start the handshake comes before the greeting, since the client expects no
    // plain text.
    if (options.tls == StandInTls::from_start && !conn.start_tls()) return;
    if (!conn.send("220 standin.test ESMTP ready")) return;
    bool authed = false;
    while (auto line = conn.read_line()) {
        session.record(*line);
        bool ok = true;
        if (starts_with_word(*line, "EHLO")) {
            // STARTTLS is no longer offered once the connection is encrypted, so the EHLO after an
            // upgrade gets a shorter list.
            bool offer_tls = options.tls == StandInTls::starttls && !conn.encrypted();
            // A dash after the code says that more lines follow and a space marks the last, so
            // "250 HELP" must stay at the end whatever is offered before it.
            ok = conn.send("250-standin.test") && (!offer_tls || conn.send("250-STARTTLS")) &&
                 (!options.user || conn.send("250-AUTH PLAIN")) && conn.send("250 HELP");
        } else if (starts_with_word(*line, "HELO")) {
            ok = conn.send("250 standin.test");
        } else if (starts_with_word(*line, "STARTTLS")) {
            if (options.tls != StandInTls::starttls || conn.encrypted()) {
                ok = conn.send("502 not offered");
            } else {
                // The go-ahead must leave in plain text before the handshake starts, because the
                // client waits for it.
                ok = conn.send("220 go ahead") && conn.start_tls();
            }
        } else if (starts_with_word(*line, "AUTH")) {
            // "AUTH PLAIN " is 11 characters, so an initial response begins at index 11 and the
            // mechanism takes the five characters from index 5.
            std::string rest = line->size() > 11 ? line->substr(11) : std::string();
            if (!options.user || line->size() < 10 || line->substr(5, 5) != "PLAIN") {
                ok = conn.send("504 not offered");
            } else {
                // A client may send AUTH PLAIN alone; the empty 334 challenge then asks for the
                // response, which is recorded as a line of its own.
                if (rest.empty()) {
                    ok = conn.send("334 ");
                    auto answer = ok ? conn.read_line() : std::nullopt;
                    if (!answer) return;
                    session.record(*answer);
                    rest = *answer;
                }
                // The latest attempt decides: a wrong password after a good one signs the client
                // out again.
                authed = check_plain_auth(rest, options, session);
                ok = ok && conn.send(authed ? "235 welcome" : "535 wrong user name or password");
            }
        } else if (starts_with_word(*line, "MAIL")) {
            // Sign-in is enforced only at MAIL; RCPT and DATA don't check it.
            ok = conn.send(options.user && !authed ? "530 sign in first" : "250 sender ok");
        } else if (starts_with_word(*line, "RCPT")) {
            bool refused = false;
            // The comparison is exact, including upper and lower case.
            for (const auto& r : options.refused_recipients) refused = refused || address_in(*line) == r;
            ok = conn.send(refused ? "550 no such mailbox" : "250 recipient ok");
        } else if (starts_with_word(*line, "DATA")) {
            if (!conn.send("354 end with a dot")) return;
            std::string message;
            while (true) {
                auto data = conn.read_line();
                // A client that leaves before the final dot has its partial message dropped, so
                // messages holds only complete ones.
                if (!data) return;
                if (*data == ".") break;
                // Senders double a leading dot so that it can't be taken for the end mark: "..x"
                // is stored as ".x".
                message += (data->rfind("..", 0) == 0 ? data->substr(1) : *data) + "\r\n";
            }
            bool tls = conn.encrypted();
            session.edit([&](SmtpSession& s) {
                s.messages.push_back(message);
                // Only the first message sets the flag, so a later one can't change what it says.
                if (s.messages.size() == 1) s.tls = tls;
            });
            ok = conn.send("250 queued");
        } else if (starts_with_word(*line, "QUIT")) {
            conn.send("221 bye");
            return;
        } else if (starts_with_word(*line, "RSET") || starts_with_word(*line, "NOOP")) {
            ok = conn.send("250 ok");
        } else {
            ok = conn.send("502 unknown command");
        }
        if (!ok) return;
    }
}

// The inner block destroys the connection first, so the socket is closed before the session counts
// as ended. A test woken by wait_for_sessions therefore sees a finished record.
void run_connection(int fd, std::shared_ptr<SmtpStandInState> state, std::size_t index) {
    {
        Conn conn(fd, *state);
        Session session(*state, index);
        if (state->options.silent)
            conn.hold();
        else
            serve_session(conn, *state, session);
    }
    {
        std::lock_guard<std::mutex> g(state->mutex);
        ++state->ended;
    }
    state->changed.notify_all();
}

void accept_loop(std::shared_ptr<SmtpStandInState> state) {
    while (!state->stop.load()) {
        pollfd p{state->listener, POLLIN, 0};
        // A timeout or an error leads back to the stop check.
        if (::poll(&p, 1, kPollMillis) <= 0) continue;
        int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The session and its thread are added under one lock, so the last index belongs to this
        // client. The new thread can't touch its session until the lock is released.
        std::lock_guard<std::mutex> g(state->mutex);
        state->sessions.emplace_back();
        state->connections.emplace_back(run_connection, fd, state, state->sessions.size() - 1);
    }
}

}  // namespace

SmtpStandIn::SmtpStandIn(SmtpStandInOptions options) : state_(std::make_shared<SmtpStandInState>()) {
    state_->options = std::move(options);
    state_->tls = make_tls_context(state_->pem);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0) ::close(fd);
        fail("bind a loopback port");
    }
    // Reads back the address to learn which port was picked.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    state_->listener = fd;
    state_->port = ntohs(addr.sin_port);
    // Started last, because the thread uses the state without waiting for anything set later.
    acceptor_ = std::thread(accept_loop, state_);
}

// The acceptor is joined first, so no connection can be added after the list is taken. The
// connections are joined without the lock, because each needs it to record its end; holding it
// here would deadlock.
SmtpStandIn::~SmtpStandIn() {
    state_->stop.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> g(state_->mutex);
        connections.swap(state_->connections);
    }
    for (auto& t : connections) t.join();
}

std::uint16_t SmtpStandIn::port() const { return state_->port; }

const std::string& SmtpStandIn::certificate_pem() const { return state_->pem; }

std::vector<SmtpSession> SmtpStandIn::sessions() const {
    // Returns a copy made under the lock, so the caller can read it while clients are still
    // connected.
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->sessions;
}

// The count is a total since the start, not the number of new endings. Returns false if the time
// runs out first.
bool SmtpStandIn::wait_for_sessions(std::size_t count, double seconds) const {
    std::unique_lock<std::mutex> g(state_->mutex);
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    return state_->changed.wait_for(g, span, [&] { return state_->ended >= count; });
}

std::vector<std::string> message_header_lines(const std::string& message) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "To: a\r\n\r\nhi" the first line ends at 5, the next search starts at 7 and finds a CRLF
    // right there, so only "To: a" is returned. Without a blank line, every line counts as a
    // header.
    while (start < message.size()) {
        auto end = message.find("\r\n", start);
        if (end == std::string::npos) end = message.size();
        if (end == start) break;
        lines.push_back(message.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

}  // namespace vuo
