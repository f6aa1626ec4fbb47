/*
 * Chooses a content coding from what the client accepts, decides whether an answer is worth
 * packing, and packs it through zlib or brotli behind one interface. compress_answer handles a
 * body in memory: it checks the answer, picks a level, packs the payload, then swaps body and
 * headers together. make_compressor serves streamed bodies too, at lower levels. A coder carries
 * the state of one body, so it takes its pieces in order, then one finish, and the outputs joined
 * in that order form the packed body.
 */
#include "surfaces/http/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <cstdlib>

namespace vuo {

const char* coding_name(Coding coding) {
    switch (coding) {
        case Coding::br: return "br";
        case Coding::gzip: return "gzip";
        case Coding::deflate: return "deflate";
        case Coding::none: break;
    }
    return "identity";
}

static std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A qvalue: "0" to "1" with at most three decimals; none for anything else.
static std::optional<double> read_q(std::string_view text) {
    // The longest valid form, such as "0.125", has five characters.
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (text[0] != '0' && text[0] != '1') return std::nullopt;
    double v = text[0] - '0';
    if (text.size() > 1) {
        if (text[1] != '.') return std::nullopt;
        // Each decimal weighs a tenth of the one before: "0.25" is 2 * 0.1 + 5 * 0.01.
        double scale = 0.1;
        for (std::size_t i = 2; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    // "1.000" passes, but "1.001" has a valid shape and is still above the range.
    if (v > 1.0) return std::nullopt;
    return v;
}

Coding choose_coding(std::string_view accept_encoding) {
    std::optional<double> q_br, q_gzip, q_deflate, q_star;
    std::size_t start = 0;
    while (start <= accept_encoding.size()) {
        auto comma = accept_encoding.find(',', start);
        if (comma == std::string_view::npos) comma = accept_encoding.size();
        std::string_view item = trim_ows(accept_encoding.substr(start, comma - start));
        // Without a further comma this moves start past the end, which is what stops the loop.
        start = comma + 1;
        if (item.empty()) continue;
        auto semi = item.find(';');
        std::string name = ascii_lower(trim_ows(item.substr(0, semi)));
        double q = 1.0;
        // A malformed q drops the item as if it had not been named: in "br;q=5, gzip" only gzip
        // counts.
        bool usable = true;
        while (semi != std::string_view::npos) {
            std::string_view rest = item.substr(semi + 1);
            auto next = rest.find(';');
            std::string_view param = trim_ows(rest.substr(0, next));
            // `next` is an index into `rest`, which begins one past the old semicolon, so it is
            // shifted back to an index into `item`.
            semi = next == std::string_view::npos ? std::string_view::npos : semi + 1 + next;
            auto eq = param.find('=');
            if (eq == std::string_view::npos) continue;
            if (ascii_lower(trim_ows(param.substr(0, eq))) != "q") continue;
            auto v = read_q(trim_ows(param.substr(eq + 1)));
            if (!v) usable = false;
            else q = *v;
        }
        if (!usable) continue;
        // A coding named twice keeps its last q, and unknown codings are ignored.
        if (name == "br") q_br = q;
        else if (name == "gzip") q_gzip = q;
        else if (name == "deflate") q_deflate = q;
        else if (name == "*") q_star = q;
    }
    const std::array<std::pair<Coding, std::optional<double>>, 3> options = {
        std::pair{Coding::br, q_br}, std::pair{Coding::gzip, q_gzip}, std::pair{Coding::deflate, q_deflate}};
    Coding best = Coding::none;
    double best_q = 0.0;
    for (const auto& [coding, named] : options) {
        // A named q beats the star even when it is 0: "br;q=0, *" refuses br and gives gzip.
        double q = named ? *named : (q_star ? *q_star : 0.0);
        // Strictly greater, so the order of `options` settles ties and a q of 0 is never chosen.
        // For "gzip, deflate, br;q=0.5", br leads at 0.5, gzip replaces it at 1, and deflate at 1
        // does not.
        if (q > best_q) {
            best = coding;
            best_q = q;
        }
    }
    return best;
}

// The media type before any parameters, trimmed and lower-cased.
static std::string media_type(std::string_view content_type) {
    auto semi = content_type.find(';');
    return ascii_lower(trim_ows(content_type.substr(0, semi)));
}

bool worth_compressing(const HttpResponse& head, std::optional<std::uint64_t> known_length) {
    // Both bounds are inclusive, and an unknown length skips the size test.
    if (known_length && (*known_length < kCompressAtLeast || *known_length > kCompressAtMost)) return false;
    // An encoded body would be encoded twice, and a content-range counts positions in the bytes as
    // they are now.
    if (head.header("content-encoding") || head.header("content-range")) return false;
    auto type = head.header("content-type");
    if (!type) return true;
    const std::string& t = *type;
    if (t.starts_with("application/grpc") && t != "application/grpc-web") return false;
    if (t.starts_with("image/") && t != "image/svg+xml") return false;
    // A coder may hold input back until more arrives, which would delay events.
    if (t.starts_with("text/event-stream")) return false;
    std::string media = media_type(t);
    if (media.starts_with("video/") || media.starts_with("audio/")) return false;
    for (const char* packed : {"font/woff2", "application/zip", "application/gzip", "application/x-gzip",
                               "application/octet-stream"}) {
        if (media == packed) return false;
    }
    return true;
}

namespace {

class ZlibCompressor : public Compressor {
public:
    bool start(bool gzip, int level) {
        // Window bits of 15 select a 32 KiB window with the zlib wrapper; adding 16 asks for the
        // gzip header and trailer instead.
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return ok_;
    }
    ~ZlibCompressor() override {
        // Only a stream that was set up may be ended.
        if (ok_) deflateEnd(&z_);
    }
    std::string push(std::string_view bytes) override { return run(bytes, Z_NO_FLUSH); }
    std::string finish() override { return run({}, Z_FINISH); }

private:
    std::string run(std::string_view bytes, int flush) {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        // A piece has to fit zlib's uInt count; the upper size bound in worth_compressing keeps
        // compress_answer within it.
        z_.avail_in = static_cast<uInt>(bytes.size());
        std::array<char, 65536> buf;
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(buf.data());
            z_.avail_out = static_cast<uInt>(buf.size());
            int rc = deflate(&z_, flush);
            out.append(buf.data(), buf.size() - z_.avail_out);
            if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) break;
            // Room left in the buffer with all input taken means zlib has nothing more to give for
            // now. A full buffer may hide more output, so the loop goes round again. When
            // finishing, only the end of the stream stops it.
            if (z_.avail_out != 0 && z_.avail_in == 0 && flush != Z_FINISH) break;
        }
        return out;
    }
    // Zeroed, because null allocator fields make zlib use its default ones.
    z_stream z_{};
    bool ok_ = false;
};

class BrotliCompressor : public Compressor {
public:
    bool start(int quality) {
        state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state_) return false;
        BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
        return true;
    }
    ~BrotliCompressor() override {
        if (state_) BrotliEncoderDestroyInstance(state_);
    }
    std::string push(std::string_view bytes) override { return run(bytes, BROTLI_OPERATION_PROCESS); }
    std::string finish() override { return run({}, BROTLI_OPERATION_FINISH); }

private:
    std::string run(std::string_view bytes, BrotliEncoderOperation op) {
        std::string out;
        std::size_t avail_in = bytes.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
        std::array<std::uint8_t, 65536> buf;
        for (;;) {
            std::size_t avail_out = buf.size();
            std::uint8_t* next_out = buf.data();
            // The encoder moves next_in and lowers avail_in itself, so the next round goes on
            // where this one stopped.
            if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) break;
            out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
            bool more = BrotliEncoderHasMoreOutput(state_);
            if (op == BROTLI_OPERATION_FINISH) {
                // Finishing can take several rounds of output; stopping earlier would cut the
                // stream short.
                if (BrotliEncoderIsFinished(state_)) break;
            } else if (avail_in == 0 && !more) {
                break;
            }
        }
        return out;
    }
    BrotliEncoderState* state_ = nullptr;
};

}  // namespace

// The level is read on the coding's own scale: brotli quality for br, zlib level for the other
// two.
std::unique_ptr<Compressor> make_compressor_at(Coding coding, int level) {
    switch (coding) {
        case Coding::br: {
            auto c = std::make_unique<BrotliCompressor>();
            if (!c->start(level)) return nullptr;
            return c;
        }
        case Coding::gzip:
        case Coding::deflate: {
            auto c = std::make_unique<ZlibCompressor>();
            if (!c->start(coding == Coding::gzip, level)) return nullptr;
            return c;
        }
        case Coding::none: break;
    }
    return nullptr;
}

std::unique_ptr<Compressor> make_compressor(Coding coding, bool streamed) {
    bool br = coding == Coding::br;
    if (streamed) return make_compressor_at(coding, br ? kBrotliStreamLevel : kZlibStreamLevel);
    return make_compressor_at(coding, br ? kBrotliMemoryLevel : kZlibMemoryLevel);
}

int memory_level(Coding coding, const HttpResponse& head, std::uint64_t size) {
    if (coding != Coding::br) return kZlibMemoryLevel;
    // A small body or one with an etag gets the fuller level whatever its type. A 20 KiB
    // application/json answer without an etag goes on and ends at level 3; with an etag it gets 5.
    if (size < kQuickAnswerFrom || head.header("etag")) return kBrotliMemoryLevel;
    auto type = head.header("content-type");
    if (!type) return kBrotliMemoryLevel;
    std::string media = media_type(*type);
    // The suffix test also takes in types such as application/problem+json.
    bool json = media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
    return json ? kBrotliAnswerLevel : kBrotliMemoryLevel;
}

std::string compress_whole(Coding coding, std::string_view bytes) {
    auto c = make_compressor(coding, false);
    // Without a coder, as for Coding::none, the bytes come back unpacked.
    if (!c) return std::string(bytes);
    std::string out = c->push(bytes);
    // The coder may still hold most of the data here, so leaving this out would give a truncated
    // stream.
    out += c->finish();
    return out;
}

void add_vary_accept_encoding(HttpResponse& response) {
    // Caches need this header to keep differently coded answers apart. An existing value is
    // extended, so "origin" becomes "origin, accept-encoding", and one that already mentions it is
    // left alone.
    auto vary = response.header("vary");
    if (!vary || vary->empty()) {
        response.set_header("vary", "accept-encoding");
    } else if (ascii_lower(*vary).find("accept-encoding") == std::string::npos) {
        response.set_header("vary", *vary + ", accept-encoding");
    }
}

void compress_answer(HttpResponse& response, Coding coding) {
    if (coding == Coding::none || !worth_compressing(response, response.payload().size())) return;
    // The level has to be worked out from the unpacked size and the original headers, before
    // either changes.
    auto c = make_compressor_at(coding, memory_level(coding, response, response.payload().size()));
    // No header has been touched yet, so the answer still goes out whole and unpacked.
    if (!c) return;
    std::string packed = c->push(response.payload());
    packed += c->finish();
    response.body = std::move(packed);
    // Drops the other two body holders, leaving the packed string as the only body.
    response.static_body.reset();
    response.shared_body.reset();
    response.set_header("content-encoding", coding_name(coding));
    add_vary_accept_encoding(response);
    // Byte ranges were offered for the unpacked body, so the offer is withdrawn.
    response.remove_header("accept-ranges");
}

}  // namespace vuo
