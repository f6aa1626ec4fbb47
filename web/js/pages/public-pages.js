// The public text pages, written by the operator in Markdown.
import { h } from "../core/dom.js";

export const PUBLIC_PAGES = [["/help", "help", "Help"], ["/privacy-policy", "privacy-policy", "Privacy policy"], ["/terms-of-use", "terms-of-use", "Terms of use"], ["/about", "about", "About"]];

export function publicPage(Vuo, slug, title) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const others = h("nav", { class: "signin-foot" }, PUBLIC_PAGES.filter((p) => p[1] !== slug).map(([route, , t]) => h("a", { href: Vuo.href(route) }, t)));
    let page;
    try {
      page = await Vuo.api.command("system.page", { slug }, { signal: ctx.signal, quiet401: true });
    } catch (e) {
      if (e.name === "AbortError") throw e;
      return h("div", { class: "public-page" }, ui.empty({ title: "This page is not available", text: "The operator may have taken it down.", icon: "file" }), others);
    }
    const t = page?.title || title;
    ctx.setTitle(t);
    const body = String(page?.body ?? "").replace(/^# [^\n]*\n?/, "");
    return h("div", { class: "public-page" }, ui.pageHeader({ title: t }), ui.card({}, h("div", { class: "markdown" }, ui.markdown(body))), others);
  };
}
