#include "modules/reports/actions.h"

#include "kernel/engine/engine.h"
#include "modules/reports/document.h"

namespace vuo {

Result<Json> render_report_action(const Context& ctx, const Document& report, const Json& args) {
    const auto it = args.is_object() ? args.find("format") : args.end();
    const std::string format = args.is_object() && it != args.end() && it->is_string() ? it->get<std::string>() : "html";
    if (format == "json") {
        auto form = report_json_form(*ctx.engine, report);
        if (!form) return form.error();
        return Json{{"format", "json"}, {"mime", "application/json"}, {"content", std::move(*form)}};
    }
    auto document = build_report_document(*ctx.engine, ctx, report);
    if (!document) return document.error();
    RenderedReport rendered = render_report(*document, format);
    return Json{{"format", format}, {"mime", std::move(rendered.mime)}, {"content", std::move(rendered.content)}};
}

Resource register_report_actions(Resource reports) {
    Action render = new_action("render", "Render", render_report_action);
    render = action_help(std::move(render),
                         "Makes the report as a web page, as Markdown, or as a JSON file. To get a PDF, open the page "
                         "and print to PDF from your browser.");
    render = action_permission(std::move(render), "reports:read");
    render = action_arg(std::move(render), field_help(with_default(enum_field("format", {"html", "markdown", "json"}), "html"),
                                                      "The kind of output"));
    reports.actions.push_back(std::move(render));
    return reports;
}

}  // namespace vuo
