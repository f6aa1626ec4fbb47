#pragma once
// Bar, line and pie charts of a report as one self-contained SVG element: every element carries its own
// colours and sizes, so the page prints and exports as it looks without fonts, scripts or outside files.
#include <string>
#include <vector>

namespace vuo {

struct ChartSeries {
    std::string name;
    std::vector<double> values;
};

// "line" and "pie" (exactly) draw those kinds; every other kind draws bars. Never fails.
std::string draw_chart_svg(const std::string& kind, const std::string& title, const std::vector<std::string>& labels,
                           const std::vector<ChartSeries>& series);

}  // namespace vuo
