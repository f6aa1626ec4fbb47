// Report charts as SVG: the scale, the grid, the labels, bars, lines and pie slices, the legend and the size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/reports/chart_svg.h"

namespace vuo {
namespace {

// Skips past each hit, so overlapping matches aren't counted. The part must not be empty: the
// search would then find the same position forever.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The height follows the legend at 18 per row: bars take 328 without one, 346 with one row and 364
// with two; a pie takes 288, or 288 + 3 * 18 = 342 with three rows. The title must be passed
// already escaped, as it is copied in twice as it stands.
std::string opening(int height, const std::string& title = "Chart") {
    const std::string h = std::to_string(height);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 640 " + h + "\" width=\"640\" height=\"" +
           h + "\" role=\"img\" aria-label=\"" + title + "\"><title>" + title + "</title>";
}

// The grid line and its number form one string, so they must follow each other directly in the
// drawing. The plot runs from y 276 up to 16, a height of 260: on a scale of 0 to 15, the value 5
// lies at 276 - 260 * 5 / 15 = 189.33, and its text 4 lower at 193.33.
std::string tick(const std::string& y, const std::string& text_y, const std::string& text) {
    return "<line class=\"grid\" x1=\"56.00\" y1=\"" + y + "\" x2=\"624.00\" y2=\"" + y +
           "\" stroke=\"#d9dee5\"/><text class=\"tick\" x=\"50.00\" y=\"" + text_y +
           "\" text-anchor=\"end\" font-size=\"11\" fill=\"#4a5568\">" + text + "</text>";
}

std::vector<ChartSeries> one_series(std::vector<double> values) { return {ChartSeries{"S", std::move(values)}}; }

std::vector<std::string> labels_of(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("L" + std::to_string(i));
    return out;
}

// The negative bar worked through: -5 to 10 is 15 units on a height of 260, so zero lies at 276 -
// 260 * 5 / 15 = 189.33, and -4 gives a bar of 260 * 4 / 15 = 69.33. Two labels share a width of
// 568, 284 each; the bar takes 80% of that, 227.20, and starts 28.40 in, at 56 + 28.40 = 84.40.
TEST(ReportChartSvgTest, EdgeCases) {
    const std::vector<std::string> three = {"a", "b", "c"};
    std::vector<std::string> thirty = labels_of(30);
    // Index 3 is a multiple of three, so this label is among the ten drawn (0, 3 and so on up to
    // 27). Its 20 letters are cut to 13 and an ellipsis.
    thirty[3] = "abcdefghijklmnopqrst";
    const struct {
        const char* what;
        // Matched exactly, so "Line" is drawn as bars.
        std::string kind;
        std::vector<std::string> labels;
        // Colours go by position, not by what is drawn: in the pie 5, 0, 5 the zero gets no slice,
        // yet the third value keeps the third colour. With eight colours, the ninth series starts
        // over.
        std::vector<ChartSeries> series;
        // A count of 0 asserts absence. For example, " 0 1 1 " in a path would set the large-arc
        // flag, which the two half circles must not do.
        std::vector<std::pair<std::string, std::size_t>> counted;  // a part and how often it appears
        std::vector<std::string> contains;
    } cases[] = {
        {"all zero: 0 to 1 in steps of 0.2",
         "bar",
         three,
         one_series({0, 0, 0}),
         {{"class=\"grid\"", 6}, {"height=\"0.00\"", 3}},
         {tick("276.00", "280.00", "0"), tick("224.00", "228.00", "0.2"), tick("172.00", "176.00", "0.4"),
          tick("120.00", "124.00", "0.6"), tick("68.00", "72.00", "0.8"), tick("16.00", "20.00", "1")}},
        {"3, 7, 12: steps of 5 up to 15",
         "bar",
         three,
         one_series({3, 7, 12}),
         {{"class=\"grid\"", 4}, {"class=\"bar\"", 3}},
         {tick("276.00", "280.00", "0"), tick("189.33", "193.33", "5"), tick("102.67", "106.67", "10"),
          tick("16.00", "20.00", "15"),
          // the third bar: x = 56 + 2 * 189.33 + 18.93, from y(12) down to the zero line
          "<rect class=\"bar\" x=\"453.60\" y=\"68.00\" width=\"151.47\" height=\"208.00\" fill=\"#2b6cb0\"><title>c: "
          "12</title></rect>"}},
        {"-4 and 9: -5 to 10, the negative bar hangs from zero",
         "bar",
         {"a", "b"},
         one_series({-4, 9}),
         {{"class=\"grid\"", 4}},
         {tick("276.00", "280.00", "-5"), tick("16.00", "20.00", "10"),
          "<rect class=\"bar\" x=\"84.40\" y=\"189.33\" width=\"227.20\" height=\"69.33\" fill=\"#2b6cb0\">"}},
        {"30 labels: every third, long ones shortened",
         "bar",
         thirty,
         one_series(std::vector<double>(30, 1)),
         {{"class=\"label\"", 10}, {">L1<", 0}, {">L27<", 1}},
         {">abcdefghijklm\xE2\x80\xA6</text>", "<text class=\"label\" x=\"65.47\" y=\"292.00\" text-anchor=\"middle\" "
                                               "font-size=\"11\" fill=\"#4a5568\">L0</text>"}},
        {"a line draws no more points than labels",
         "line",
         {"a", "b"},
         one_series({1, 2, 3}),
         {{"class=\"dot\"", 2}, {"class=\"bar\"", 0}},
         {"<polyline class=\"line\" fill=\"none\" stroke=\"#2b6cb0\" stroke-width=\"2\" points=\"198.00,189.33 482.00,102.67\"/>"
          "<circle class=\"dot\" cx=\"198.00\" cy=\"189.33\" r=\"3\" fill=\"#2b6cb0\"/>"}},
        {"pie 5, 0, 5: two halves, the zero keeps its colour place",
         "pie",
         three,
         one_series({5, 0, 5}),
         {{"class=\"slice\"", 2}, {" 0 1 1 ", 0}},
         {"<path class=\"slice\" d=\"M320.00,146.00 L320.00,26.00 A120.00,120.00 0 0 1 320.00,266.00 Z\" fill=\"#2b6cb0\" "
          "stroke=\"#ffffff\"><title>a: 5</title></path>",
          "<path class=\"slice\" d=\"M320.00,146.00 L320.00,266.00 A120.00,120.00 0 0 1 320.00,26.00 Z\" fill=\"#2f855a\" "
          "stroke=\"#ffffff\"><title>c: 5</title></path>"}},
        {"pie 0, 10: one whole circle in the second colour",
         "pie",
         {"a", "b"},
         one_series({0, 10}),
         {{"class=\"slice\"", 1}, {"<path", 0}},
         {"<circle class=\"slice\" cx=\"320\" cy=\"146\" r=\"120\" fill=\"#dd6b20\"><title>b</title></circle>"}},
        {"pie of negatives",
         "pie",
         {"a", "b"},
         one_series({-1, -2}),
         {{"class=\"slice\"", 0}},
         {"<text x=\"320\" y=\"146\" text-anchor=\"middle\" font-size=\"13\" fill=\"#4a5568\">Nothing to show</text>"}},
        {"three series: one legend row",
         "bar",
         three,
         {{"A", {1}}, {"B", {2}}, {"C", {3}}},
         {{"class=\"swatch\"", 3}},
         {opening(346), "<rect class=\"swatch\" x=\"280.00\" y=\"321.00\" width=\"10\" height=\"10\" fill=\"#2f855a\"/><text "
                        "class=\"legend\" x=\"294.00\" y=\"330.00\" font-size=\"11\" fill=\"#1a202c\">C</text></svg>"}},
        {"six series: two rows", "bar", three, std::vector<ChartSeries>(6, ChartSeries{"x", {1}}), {}, {opening(364)}},
        {"a pie of 11 labels: three rows",
         "pie",
         labels_of(11),
         one_series(std::vector<double>(11, 1)),
         {{"class=\"legend\"", 11}},
         {opening(342), "<rect class=\"swatch\" x=\"56.00\" y=\"317.00\" width=\"10\""}},
        {"bars without series: no legend", "bar", three, {}, {{"class=\"legend\"", 0}, {"class=\"bar\"", 0}}, {opening(328)}},
        {"\"Line\" is not a line", "Line", {"a"}, one_series({1}), {{"class=\"bar\"", 1}, {"polyline", 0}}, {}},
        {"the ninth series takes the first colour again",
         "bar",
         {"a"},
         std::vector<ChartSeries>(9, ChartSeries{"x", {1}}),
         {{"fill=\"#2b6cb0\"", 4}},  // bars 1 and 9, swatches 1 and 9
         {}},
    };
    // The expectations are non-fatal, so one broken case doesn't hide the rest, and a failed count
    // or search prints the whole drawing.
    for (const auto& c : cases) {
        const std::string svg = draw_chart_svg(c.kind, "Chart", c.labels, c.series);
        EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\"")) << c.what;
        EXPECT_TRUE(svg.ends_with("</svg>")) << c.what;
        for (const auto& [part, n] : c.counted) EXPECT_EQ(count_of(svg, part), n) << c.what << ": " << part << "\n" << svg;
        for (const std::string& part : c.contains) EXPECT_NE(svg.find(part), std::string::npos) << c.what << ": " << part << "\n" << svg;
    }
}

// The chart title goes into an attribute as well as an element, so quotes need escaping as much as
// angle brackets do. The expected height is 346 because the single series brings one legend row.
TEST(ReportChartSvgTest, DataTextsAreEscaped) {
    const std::string svg = draw_chart_svg("bar", "A<b>&\"c\"", {"<x>"}, {ChartSeries{"it's", {1}}});
    EXPECT_TRUE(svg.starts_with(opening(346, "A&lt;b&gt;&amp;&quot;c&quot;"))) << svg;
    EXPECT_NE(svg.find("<title>&lt;x&gt;: 1</title>"), std::string::npos);
    EXPECT_NE(svg.find(">it&#39;s</text>"), std::string::npos);
    EXPECT_EQ(svg.find("<x>"), std::string::npos);
}

TEST(ReportChartSvgTest, EmptyInputStillGivesAnElement) {
    const std::string svg = draw_chart_svg("bar", "Chart", {}, {});
    EXPECT_TRUE(svg.starts_with(opening(328)));
    EXPECT_EQ(count_of(svg, "class=\"grid\""), 6u);  // the 0 to 1 scale
    EXPECT_EQ(count_of(svg, "class=\"label\""), 0u);
    // Compared whole: with no labels nothing stands between the opening and the end tag, not even
    // the "Nothing to show" text that a pie of negatives gets.
    EXPECT_EQ(draw_chart_svg("pie", "Chart", {}, {}), opening(288) + "</svg>");
}

}  // namespace
}  // namespace vuo
