/*
 * Turns labels and number series into the markup of one SVG element by appending text to a single
 * string. draw_chart_svg works out the height, writes the title, hands the body to the bar, line
 * or pie drawer and then adds the legend below it. The bar and line drawers both begin with
 * chart_value_axis, which writes the grid and texts and returns the Scale they need to place
 * values. A pie has no axis and uses the first series alone. Titles, labels and series names go
 * through append_html_escaped before they reach the markup.
 */
#include "modules/reports/chart_svg.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kernel/fixed_decimal.h"
#include "kernel/text.h"
#include "modules/reports/markdown.h"
#include "modules/reports/values.h"

namespace vuo {

namespace {

const char* const kColours[] = {"#2b6cb0", "#dd6b20", "#2f855a", "#b83280", "#718096", "#d69e2e", "#319795", "#805ad5"};
// Colours repeat after eight, so the ninth series or slice looks like the first. Shapes and legend
// swatches call this with the same index, which is what ties a swatch to its shape.
const char* colour(std::size_t i) { return kColours[i % 8]; }

// These depend on each other: kRight is kLeft + kPlotWidth (56 + 568 = 624), and kBottom -
// kPlotHeight puts the top of the plot at y = 16.
constexpr double kLeft = 56, kRight = 624, kBottom = 276, kPlotWidth = 568, kPlotHeight = 260;
// The whole-circle slice and the "Nothing to show" text in draw_pie repeat these numbers as
// literals, so a change here has to be made there too.
constexpr double kPieX = 320, kPieY = 146, kPieRadius = 120;
constexpr std::size_t kLabelChars = 14;

void two(std::string& out, double v) { out += fixed_decimal_text(v, 2); }

// name="value" with the value to two decimals.
void attr2(std::string& out, const char* name, double v) {
    out += ' ';
    out += name;
    out += "=\"";
    two(out, v);
    out += '"';
}

struct Scale {
    double low = 0, high = 1;
    // SVG y grows downwards, so a larger value gives a smaller y: low lands on 276 and high on 16.
    // low and high must differ, or this divides by zero.
    double y(double v) const { return kBottom - (v - low) / (high - low) * kPlotHeight; }
};

double slot_width(const std::vector<std::string>& labels) {
    // No labels count as one slot, which avoids a division by zero and gives the full 568.
    return kPlotWidth / static_cast<double>(std::max<std::size_t>(labels.size(), 1));
}

// The value scale with its grid lines, tick texts and category labels.
Scale chart_value_axis(std::string& out, const std::vector<std::string>& labels, const std::vector<ChartSeries>& series) {
    // Both ends start at 0, so zero is part of the scale whatever the data, and bars have a line
    // to stand on. NaN and infinite values do not stretch the scale.
    double smallest = 0, largest = 0;
    for (const ChartSeries& s : series)
        for (double v : s.values)
            if (std::isfinite(v)) {
                smallest = std::min(smallest, v);
                largest = std::max(largest, v);
            }
    // Without a finite value other than zero the range is empty; it becomes 0 to 1 so that log10
    // below does not get 0.
    if (!(largest - smallest > 0)) largest = smallest + 1;
    const double raw = (largest - smallest) / 5;
    // A fifth of the range is rounded up to 1, 2, 5 or 10 times a power of ten. For values from 0
    // to 87, raw is 17.4, m is 10 and step is 20, so the scale runs from 0 to 100 with six grid
    // lines.
    const double m = std::pow(10.0, std::floor(std::log10(raw)));
    const double step = raw <= m ? m : raw <= 2 * m ? 2 * m : raw <= 5 * m ? 5 * m : 10 * m;
    // Both ends move outwards to whole steps, so the finite values stay inside the plot and zero
    // falls on a grid line.
    Scale scale{std::floor(smallest / step) * step, std::ceil(largest / step) * step};
    // Adding a step such as 0.1 again and again drifts a little; the spare half step keeps the top
    // line from being lost to that, without letting in another one.
    for (double v = scale.low; v <= scale.high + step / 2; v += step) {
        const double y = scale.y(v);
        out += "<line class=\"grid\"";
        attr2(out, "x1", kLeft);
        attr2(out, "y1", y);
        attr2(out, "x2", kRight);
        attr2(out, "y2", y);
        out += " stroke=\"#d9dee5\"/><text class=\"tick\"";
        attr2(out, "x", 50);
        attr2(out, "y", y + 4);
        out += " text-anchor=\"end\" font-size=\"11\" fill=\"#4a5568\">";
        append_html_escaped(out, number_text(v));
        out += "</text>";
    }
    const double slot = slot_width(labels);
    // Rounded up so that at most 12 labels are written: 12 labels are all shown, 30 give every
    // third one, which makes 10.
    const std::size_t every = std::max<std::size_t>(1, (labels.size() + 11) / 12);
    for (std::size_t i = 0; i < labels.size(); i += every) {
        out += "<text class=\"label\"";
        attr2(out, "x", (static_cast<double>(i) + 0.5) * slot + kLeft);
        attr2(out, "y", 292);
        out += " text-anchor=\"middle\" font-size=\"11\" fill=\"#4a5568\">";
        append_html_escaped(out, truncate_text(labels[i], kLabelChars));
        out += "</text>";
    }
    return scale;
}

void tooltip(std::string& out, const std::string& label, double value) {
    out += "<title>";
    append_html_escaped(out, label);
    out += ": ";
    append_html_escaped(out, number_text(value));
    out += "</title>";
}

void draw_bars(std::string& out, const std::vector<std::string>& labels, const std::vector<ChartSeries>& series) {
    const Scale scale = chart_value_axis(out, labels, series);
    // Tested after the axis is written, so an empty chart still shows its grid; it also keeps the
    // next division away from zero series.
    if (series.empty() || labels.empty()) return;
    const double slot = slot_width(labels);
    // The bars of one label share 80% of its slot, with 10% free on either side. Four labels and
    // two series give slots of 142 and bars of 56.8.
    const double bar = 0.8 * slot / static_cast<double>(series.size());
    const double zero = scale.y(0);
    for (std::size_t s = 0; s < series.size(); ++s) {
        // A value past the last label has no slot and no tooltip text, so it is not drawn.
        const std::size_t drawn = std::min(series[s].values.size(), labels.size());
        for (std::size_t j = 0; j < drawn; ++j) {
            const double v = series[s].values[j];
            const double yv = scale.y(v);
            // An SVG rectangle cannot have a negative height, so it starts at the higher of the
            // value and the zero line. A negative value therefore hangs down from zero.
            const double top = std::isnan(zero) ? yv : std::min(yv, zero);
            out += "<rect class=\"bar\"";
            attr2(out, "x", kLeft + static_cast<double>(j) * slot + 0.1 * slot + static_cast<double>(s) * bar);
            attr2(out, "y", top);
            attr2(out, "width", bar);
            attr2(out, "height", std::fabs(yv - zero));
            out += " fill=\"";
            out += colour(s);
            out += "\">";
            tooltip(out, labels[j], v);
            out += "</rect>";
        }
    }
}

void draw_lines(std::string& out, const std::vector<std::string>& labels, const std::vector<ChartSeries>& series) {
    const Scale scale = chart_value_axis(out, labels, series);
    const double slot = slot_width(labels);
    for (std::size_t s = 0; s < series.size(); ++s) {
        const std::size_t drawn = std::min(series[s].values.size(), labels.size());
        // The coordinates are kept because they are written twice: once for the line, then for the
        // dots, which come later in the markup and so lie on top of it.
        std::vector<std::pair<double, double>> points;
        points.reserve(drawn);
        for (std::size_t i = 0; i < drawn; ++i)
            points.emplace_back((static_cast<double>(i) + 0.5) * slot + kLeft, scale.y(series[s].values[i]));
        out += "<polyline class=\"line\" fill=\"none\" stroke=\"";
        out += colour(s);
        out += "\" stroke-width=\"2\" points=\"";
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (i) out += ' ';
            two(out, points[i].first);
            out += ',';
            two(out, points[i].second);
        }
        out += "\"/>";
        for (const auto& [x, y] : points) {
            out += "<circle class=\"dot\"";
            attr2(out, "cx", x);
            attr2(out, "cy", y);
            out += " r=\"3\" fill=\"";
            out += colour(s);
            out += "\"/>";
        }
    }
}

void draw_pie(std::string& out, const std::vector<std::string>& labels, const std::vector<ChartSeries>& series) {
    if (series.empty()) return;
    // A copy, because values that cannot be a share of a whole are set to 0 here.
    std::vector<double> values = series.front().values;
    double total = 0;
    for (double& v : values) {
        if (!(v >= 0)) v = 0;  // negatives and NaN
        total += v;
    }
    if (values.empty() || !(total > 0)) {
        out += "<text x=\"320\" y=\"146\" text-anchor=\"middle\" font-size=\"13\" fill=\"#4a5568\">Nothing to show</text>";
        return;
    }
    constexpr double kTurn = 2 * std::numbers::pi;
    // Starts at twelve o'clock. SVG y points down, so growing angles run clockwise.
    double a = -std::numbers::pi / 2;
    static const std::string kNoLabel;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Skipped without renumbering, so the slices after it keep the colour and label that the
        // legend gives them.
        if (values[i] == 0) continue;
        const double sweep = values[i] / total * kTurn;
        const std::string& label = i < labels.size() ? labels[i] : kNoLabel;
        // An SVG arc that ends where it starts draws nothing, so a slice that fills the whole turn
        // has to be a circle.
        if (sweep >= kTurn - 0.000001) {
            out += "<circle class=\"slice\" cx=\"320\" cy=\"146\" r=\"120\" fill=\"";
            out += colour(i);
            out += "\"><title>";
            append_html_escaped(out, label);
            out += "</title></circle>";
            return;
        }
        const double b = a + sweep;
        out += "<path class=\"slice\" d=\"M";
        two(out, kPieX);
        out += ',';
        two(out, kPieY);
        out += " L";
        two(out, kPieX + kPieRadius * std::cos(a));
        out += ',';
        two(out, kPieY + kPieRadius * std::sin(a));
        out += " A";
        two(out, kPieRadius);
        out += ',';
        two(out, kPieRadius);
        // The middle flag picks the longer arc and is needed past half a turn. Values 3 and 1
        // sweep 270 and 90 degrees, so the first slice gets 1 and the second 0.
        out += sweep > std::numbers::pi ? " 0 1 1 " : " 0 0 1 ";
        two(out, kPieX + kPieRadius * std::cos(b));
        out += ',';
        two(out, kPieY + kPieRadius * std::sin(b));
        out += " Z\" fill=\"";
        out += colour(i);
        out += "\" stroke=\"#ffffff\">";
        tooltip(out, label, values[i]);
        out += "</path>";
        a = b;
    }
}

}  // namespace

std::string draw_chart_svg(const std::string& kind, const std::string& title, const std::vector<std::string>& labels,
                           const std::vector<ChartSeries>& series) {
    const bool pie = kind == "pie";
    // Pointers into the caller's labels or series, not copies; they are used only during this
    // call. A pie explains its slices, the other kinds their series.
    std::vector<const std::string*> legend;
    if (pie)
        for (const std::string& label : labels) legend.push_back(&label);
    else
        for (const ChartSeries& s : series) legend.push_back(&s.name);
    // Five entries to a row, rounded up. Seven entries under a bar chart take 2 rows, so the
    // height is 18 * 2 + 316 + 12 = 364.
    const std::size_t rows = (legend.size() + 4) / 5;
    const double base = pie ? 290 : 330;
    const std::size_t height = 18 * rows + (pie ? 276 : 316) + 12;

    std::string out;
    out.reserve(2048 + 160 * (labels.size() * std::max<std::size_t>(series.size(), 1) + legend.size()));
    const std::string h = std::to_string(height);
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 640 " + h + "\" width=\"640\" height=\"" +
           h + "\" role=\"img\" aria-label=\"";
    append_html_escaped(out, title);
    out += "\"><title>";
    append_html_escaped(out, title);
    out += "</title>";
    if (pie) draw_pie(out, labels, series);
    else if (kind == "line") draw_lines(out, labels, series);
    else draw_bars(out, labels, series);
    for (std::size_t k = 0; k < legend.size(); ++k) {
        // Entry 7 falls in column 2 of row 1, so under a bar chart its swatch is at x = 280, y =
        // 339.
        const double column = static_cast<double>(k % 5), row = static_cast<double>(k / 5);
        out += "<rect class=\"swatch\"";
        attr2(out, "x", 56 + 112 * column);
        attr2(out, "y", base + 18 * row - 9);
        out += " width=\"10\" height=\"10\" fill=\"";
        out += colour(k);
        out += "\"/><text class=\"legend\"";
        attr2(out, "x", 70 + 112 * column);
        attr2(out, "y", base + 18 * row);
        out += " font-size=\"11\" fill=\"#1a202c\">";
        append_html_escaped(out, truncate_text(*legend[k], kLabelChars));
        out += "</text>";
    }
    out += "</svg>";
    return out;
}

}  // namespace vuo
