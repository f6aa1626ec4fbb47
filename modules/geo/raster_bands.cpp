/*
 * Turns a band named by a person, a list item or a model into a zero-based index, and works out
 * statistics of sampled values. The JSON and model entry points both pass their band to
 * parse_band_ref as text, so the range check and the refusal wording live in one place. The
 * statistics are separate: band_stretch and band_stats_list run band_stats on each list, and
 * nothing is kept between calls.
 */
#include "modules/geo/raster_bands.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "kernel/text.h"

namespace vuo {

namespace {

Error band_ref_refusal(const Picture& picture, std::string_view typed) {
    std::uint32_t n = picture.bands;
    std::string list;
    for (std::uint32_t i = 1; i <= n; ++i) {
        if (i > 1) list += ", ";
        list += std::to_string(i);
    }
    return invalid("the picture has no band \"" + std::string(typed) + "\" (it has " + std::to_string(n) + " band" +
                   (n == 1 ? "" : "s") + ": " + list + ")");
}

// The position of a sorted list at round(share × (count − 1)), halves away from zero.
double band_stats_at(const std::vector<double>& sorted, double share) {
    // With 101 values a share of 0.02 lands on index 2 and 0.98 on index 98. The list must not be
    // empty, since size() − 1 would wrap; band_stats returns before calling this when nothing was
    // kept.
    double at = std::round(share * static_cast<double>(sorted.size() - 1));
    return sorted[static_cast<std::size_t>(at)];
}

}  // namespace

Result<std::uint32_t> parse_band_ref(const Picture& picture, std::optional<std::string_view> text) {
    if (!text) return 0u;
    std::string_view t = trim_white(*text);
    if (t.empty()) return 0u;
    std::string l = ascii_lower(t);
    std::string_view d = l;
    if (d.size() >= 4 && d.substr(0, 4) == "band") d = trim_white(d.substr(4));
    std::string_view digits = d;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number) {
        std::uint64_t k = 0;
        bool fits = true;
        for (char c : digits) {
            std::uint64_t digit = std::uint64_t(c - '0');
            // Tested before multiplying, so k cannot wrap and let a very long number come round to
            // a valid band.
            if (k > (UINT64_MAX - digit) / 10) {
                fits = false;
                break;
            }
            k = k * 10 + digit;
        }
        if (fits && k >= 1 && k <= picture.bands) return static_cast<std::uint32_t>(k - 1);
    }
    return band_ref_refusal(picture, t);
}

Result<std::uint32_t> band_ref_from_json(const Picture& picture, const Json& item) {
    if (item.is_number_unsigned()) return parse_band_ref(picture, std::to_string(item.get<std::uint64_t>()));
    if (item.is_number_integer() && item.get<std::int64_t>() >= 0)
        return parse_band_ref(picture, std::to_string(item.get<std::int64_t>()));
    if (item.is_string()) return parse_band_ref(picture, item.get_ref<const std::string&>());
    return invalid("bands must be band numbers such as [1, 2, 3]");
}

Result<std::uint32_t> model_band_ref(const Picture& picture, std::uint64_t band) {
    // Band 0 is refused here: parse_band_ref takes blank text for the first band, but not the
    // number 0.
    auto r = parse_band_ref(picture, std::to_string(band));
    if (r) return r;
    std::string_view text = r.error().message;
    while (text.substr(0, 12) == "the picture ") text.remove_prefix(12);
    return invalid("The model reads band " + std::to_string(band) + ", but " + std::string(text));
}

BandStats band_stats(const std::vector<double>& values) {
    std::vector<double> kept;
    kept.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) kept.push_back(v);
    // The NaN values must be gone by now, as they would break the ordering std::sort relies on.
    std::sort(kept.begin(), kept.end());
    BandStats s;
    s.count = kept.size();
    if (kept.empty()) return s;
    double sum = 0;
    for (double v : kept) sum += v;
    s.min = kept.front();
    s.max = kept.back();
    s.mean = sum / static_cast<double>(kept.size());
    s.p2 = band_stats_at(kept, 0.02);
    s.p98 = band_stats_at(kept, 0.98);
    // Infinities sort to the ends, so the first finite value from each side bounds the finite
    // range. If one search finds a value so does the other, which is why one check is enough.
    auto first = std::find_if(kept.begin(), kept.end(), [](double v) { return std::isfinite(v); });
    auto last = std::find_if(kept.rbegin(), kept.rend(), [](double v) { return std::isfinite(v); });
    if (first != kept.end()) {
        s.finite_min = *first;
        s.finite_max = *last;
    }
    return s;
}

std::vector<BandStats> band_stats_list(const std::vector<std::vector<double>>& lists) {
    std::vector<BandStats> out;
    out.reserve(lists.size());
    for (const auto& l : lists) out.push_back(band_stats(l));
    return out;
}

std::vector<std::pair<double, double>> band_stretch(const std::vector<std::vector<double>>& lists) {
    std::vector<std::pair<double, double>> out;
    for (const auto& l : lists) {
        BandStats s = band_stats(l);
        double low = s.p2.value_or(0);
        // A list of equal values 7 gives (7, 1) and one without values (0, 1), so the width is
        // never zero.
        double width = s.p2 && s.p98 && *s.p2 < *s.p98 ? *s.p98 - *s.p2 : 1;
        out.push_back({low, width});
    }
    return out;
}

}  // namespace vuo
