// Every resource of the catalogue gets a list, a create and a detail screen built from its declaration.
import { listScreen } from "./list.js";
import { detailScreen } from "./detail.js";
import { createScreen } from "./create.js";
export { hooks } from "./hooks.js";
export { runDeclared, runAction, deleteDoc } from "./run.js";
export { listScreen, detailScreen, createScreen };

const NO_SCREENS = new Set(["uploads"]);

export function registerGeneric(Vuo) {
  for (const res of Vuo.state.meta?.resources || []) {
    if (NO_SCREENS.has(res.name)) continue;
    if (res.name === "pages") {
      for (const f of res.fields || []) if (f.name === "body") f.format = "markdown";
    }
    Vuo.route("/" + res.name, { title: res.title || res.name, perm: res.name + ":read", render: listScreen(Vuo, res) });
    if (res.can_create !== false) Vuo.route("/" + res.name + "/new", { title: "New " + (res.singular || "item"), perm: res.name + ":write", render: createScreen(Vuo, res) });
    Vuo.route("/" + res.name + "/:id", { title: res.singular || "Details", perm: res.name + ":read", render: detailScreen(Vuo, res) });
  }
}
