// vuo_bench_report_markdown: report Markdown on standard input, its HTML on standard output (the subject of
// bench/report_markdown.sh). Malformed bytes are read as U+FFFD, as the Python reference reads them.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "kernel/text.h"
#include "modules/reports/markdown.h"

int main() {
    std::ios::sync_with_stdio(false);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const std::string html = vuo::markdown_to_html(vuo::repair_utf8(input));
    std::fwrite(html.data(), 1, html.size(), stdout);
    return 0;
}
