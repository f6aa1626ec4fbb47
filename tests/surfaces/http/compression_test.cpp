/*
 * Checks how answers get compressed, from reading the accept-encoding value to the packed body.
 * Tables pin down which coding is chosen, which answers are worth packing and which level is used.
 * Round trips then decode the packed bytes with the test client's own decoders and compare them
 * with the input, for whole texts, pieces and complete answers.
 */
#include <gtest/gtest.h>

#include <random>

#include "surfaces/http/compression.h"
#include "tests/surfaces/http/http_client.h"

namespace vuo {
namespace {

TEST(HttpCompressionTest, ChoosesTheBestAcceptedCoding) {
    struct Case {
        const char* accept;
        Coding expected;
    };
    // The highest q wins, and a q of 0 refuses a coding even when a star is present. In "br;q=0,
    // *" the star covers gzip and deflate at equal weight, and the tie goes to gzip.
    const Case cases[] = {
        {"", Coding::none},
        {"identity", Coding::none},
        {"br", Coding::br},
        {"gzip", Coding::gzip},
        {"deflate", Coding::deflate},
        {"gzip, deflate, br", Coding::br},        // a tie goes br, gzip, deflate
        {"deflate, gzip", Coding::gzip},
        {"gzip;q=0.5, br;q=0.9", Coding::br},
        {"br;q=0.2, gzip;q=0.8", Coding::gzip},
        {"gzip;q=0", Coding::none},
        {"GZIP", Coding::gzip},                   // names are case-insensitive
        {"gzip; Q=0.4, deflate;q=0.3", Coding::gzip},
        {"*", Coding::br},
        {"*;q=0.5, gzip;q=0.6", Coding::gzip},   // "*" stands only for codings not named
        {"br;q=0, *", Coding::gzip},
        {"*;q=0", Coding::none},
        {"gzip;q=2, deflate", Coding::deflate},  // an invalid q drops the entry
        {"x-compress, zstd", Coding::none},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_coding(c.accept), c.expected) << c.accept;
}

TEST(HttpCompressionTest, LeavesAloneWhatIsNotWorthIt) {
    auto with_type = [](std::string type) {
        HttpResponse r;
        // An empty type stands for an answer without the header, not for a header with an empty
        // value.
        if (!type.empty()) r.headers.emplace_back("content-type", std::move(type));
        return r;
    };
    struct Case {
        const char* type;
        std::optional<std::uint64_t> length;
        bool expected;
    };
    // Lengths from 32 bytes to 64 MiB inclusive qualify, and an unknown length does too. Types
    // that are packed already or must flow as a stream are refused. SVG is the exception among
    // images, but only when written without parameters, whereas the gzip type is recognised
    // despite spaces, capitals and a parameter.
    const Case cases[] = {
        {"application/json", 31, false},
        {"application/json", 32, true},
        {"", 100, true},
        {"text/plain", std::nullopt, true},
        {"text/plain", 64ull << 20, true},
        {"text/plain", (64ull << 20) + 1, false},
        {"image/png", 1000, false},
        {"image/svg+xml", 1000, true},
        {"image/svg+xml; charset=utf-8", 1000, false},
        {"text/event-stream", 1000, false},
        {"application/grpc", 1000, false},
        {"application/grpc+proto", 1000, false},
        {"application/grpc-web", 1000, true},
        {"video/mp4", 1000, false},
        {"Audio/ogg", 1000, false},
        {"font/woff2", 1000, false},
        {"application/zip", 1000, false},
        {" Application/GZIP ; x=1", 1000, false},
        {"application/x-gzip", 1000, false},
        {"application/octet-stream", 1000, false},
        {"text/html; charset=utf-8", 1000, true},
    };
    for (const auto& c : cases) EXPECT_EQ(worth_compressing(with_type(c.type), c.length), c.expected) << c.type;
    // Text of 1000 bytes would qualify, so the added header alone causes the refusal.
    HttpResponse encoded = with_type("text/plain");
    encoded.headers.emplace_back("content-encoding", "gzip");
    EXPECT_FALSE(worth_compressing(encoded, 1000));
    // The numbers in content-range refer to the bytes as they are; packing the part would make
    // them wrong.
    HttpResponse ranged = with_type("text/plain");
    ranged.headers.emplace_back("content-range", "bytes 0-9/100");
    EXPECT_FALSE(worth_compressing(ranged, 1000));
}

std::string sample_text(std::size_t size) {
    // The fixed seed gives the same text on every run, so the size checks cannot vary from run to
    // run.
    std::mt19937 rng(7);
    const char* words[] = {"raster ", "vector ", "tile ", "source ", "feature ", "\n"};
    std::string out;
    while (out.size() < size) out += words[rng() % 6];
    // The loop can overshoot by part of a word; this cuts the text to the exact size.
    out.resize(size);
    return out;
}

std::string decode(Coding c, const std::string& bytes) {
    if (c == Coding::gzip) return testing::gunzip(bytes);
    if (c == Coding::deflate) return testing::inflate_zlib(bytes);
    // Everything except gzip and deflate is taken as brotli, so callers must not pass
    // Coding::none.
    return testing::unbrotli(bytes);
}

TEST(HttpCompressionTest, CodersRoundTripWholeAndInPieces) {
    std::string text = sample_text(300000);
    for (Coding c : {Coding::br, Coding::gzip, Coding::deflate}) {
        std::string whole = compress_whole(c, text);
        // Six short words in random order repeat enough for each coding to save at least half.
        EXPECT_LT(whole.size(), text.size() / 2) << coding_name(c);
        EXPECT_EQ(decode(c, whole), text) << coding_name(c);

        auto packer = make_compressor(c, true);
        ASSERT_TRUE(packer);
        std::string pieces;
        // The 300000 bytes go in as four pieces of 65536 and a last one of 37856, which substr
        // shortens by itself.
        for (std::size_t at = 0; at < text.size(); at += 65536) pieces += packer->push(std::string_view(text).substr(at, 65536));
        // The compressor may hold back data until finish, so the stream decodes only with this
        // last part appended.
        pieces += packer->finish();
        EXPECT_EQ(decode(c, pieces), text) << coding_name(c);
    }
    // Empty input still has to give a complete gzip stream, not zero bytes.
    EXPECT_EQ(decode(Coding::gzip, compress_whole(Coding::gzip, "")), "");
}

TEST(HttpCompressionTest, CompressedAnswerNamesItsCodingAndDropsRanges) {
    HttpResponse r = text_response(200, sample_text(5000));
    r.headers.emplace_back("accept-ranges", "bytes");
    r.headers.emplace_back("vary", "origin");
    // The body is copied first because compress_answer replaces it in place.
    std::string plain = r.body;
    compress_answer(r, Coding::gzip);
    EXPECT_EQ(r.header("content-encoding"), "gzip");
    // The existing vary value is extended, not overwritten, so caches still keep answers apart by
    // origin as well.
    EXPECT_EQ(r.header("vary"), "origin, accept-encoding");
    // Ranges were offered over the plain bytes and no longer fit the packed ones.
    EXPECT_FALSE(r.header("accept-ranges"));
    EXPECT_EQ(testing::gunzip(r.body), plain);

    // Five bytes are below the 32 byte minimum, so the answer keeps its body and gets no coding
    // header.
    HttpResponse small = text_response(200, "short");
    compress_answer(small, Coding::br);
    EXPECT_FALSE(small.header("content-encoding"));
    EXPECT_EQ(small.body, "short");
}

TEST(HttpCompressionTest, PacksLargeJsonAnswersQuickerAndFilesAsBefore) {
    auto head = [](const char* type, bool tagged) {
        HttpResponse r;
        if (*type) r.headers.emplace_back("content-type", type);
        if (tagged) r.headers.emplace_back("etag", "\"abc\"");
        return r;
    };
    struct Case {
        const char* name;
        Coding coding;
        const char* type;
        bool tagged;
        std::uint64_t size;
        int expected;
    };
    // The quicker level needs four things together: brotli, a JSON type, no etag, and a size of at
    // least kQuickAnswerFrom. The rows after the first ones break one or more of these and fall
    // back to the usual level of their coding. An etag marks the answer as a file here.
    const Case cases[] = {
        {"a large JSON answer", Coding::br, "application/json", false, 150000, kBrotliAnswerLevel},
        {"from the threshold on", Coding::br, "application/json", false, kQuickAnswerFrom, kBrotliAnswerLevel},
        {"just below it", Coding::br, "application/json", false, kQuickAnswerFrom - 1, kBrotliMemoryLevel},
        {"a JSON suffix type", Coding::br, "application/geo+json; charset=utf-8", false, 150000, kBrotliAnswerLevel},
        {"the type in capitals", Coding::br, " Application/JSON ", false, 150000, kBrotliAnswerLevel},
        {"a JSON file with a validator", Coding::br, "application/json", true, 150000, kBrotliMemoryLevel},
        {"a script file", Coding::br, "text/javascript; charset=utf-8", true, 150000, kBrotliMemoryLevel},
        {"a large text answer", Coding::br, "text/plain", false, 150000, kBrotliMemoryLevel},
        {"no type", Coding::br, "", false, 150000, kBrotliMemoryLevel},
        {"gzip keeps its level", Coding::gzip, "application/json", false, 150000, kZlibMemoryLevel},
        {"deflate keeps its level", Coding::deflate, "application/json", false, 150000, kZlibMemoryLevel},
    };
    for (const auto& c : cases) EXPECT_EQ(memory_level(c.coding, head(c.type, c.tagged), c.size), c.expected) << c.name;
}

TEST(HttpCompressionTest, LargeJsonAnswersDecodeToTheSameBytes) {
    std::mt19937 rng(11);
    std::string json = "{\"items\":[";
    // The loop runs until the text passes 200000 bytes, more than the 150000 that memory_level
    // already treats as large in the table above.
    for (int i = 0; json.size() < 200000; ++i) {
        if (i) json += ',';
        // Coordinates stay within 0.1 of 10 and 48, so their leading digits repeat while the ids
        // remain random.
        double x = 10 + (rng() % 100000) / 1e6, y = 48 + (rng() % 100000) / 1e6;
        json += "{\"id\":\"" + std::to_string(rng()) + "\",\"class\":\"palm\",\"geometry\":{\"coordinates\":[[[" +
                std::to_string(x) + "," + std::to_string(y) + "]]],\"type\":\"Polygon\"}}";
    }
    json += "]}";
    for (Coding c : {Coding::br, Coding::gzip, Coding::deflate}) {
        // The body is a shared constant string here, so the result is read through payload() and
        // not from the body member.
        HttpResponse shared = json_response(200, std::make_shared<const std::string>(json));
        compress_answer(shared, c);
        EXPECT_EQ(shared.header("content-encoding"), coding_name(c));
        EXPECT_LT(shared.payload().size(), json.size() / 3) << coding_name(c);
        EXPECT_EQ(decode(c, std::string(shared.payload())), json) << coding_name(c);
    }
}

}  // namespace
}  // namespace vuo
