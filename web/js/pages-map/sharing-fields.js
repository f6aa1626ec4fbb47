// "Who can see it": the whole organisation, or only the person and the colleagues ticked.
import { h, replace } from "../core/dom.js";

export function sharingFields(Vuo, value, onChange) {
  const ui = Vuo.ui;
  const st = { sharing: value.sharing === "private" ? "private" : "org", shared_with: [...(value.shared_with || [])] };
  const name = ui.nextId("who");
  const people = h("div", { class: "sharing-people" });
  const radio = (v, label) => {
    const r = h("input", { type: "radio", name, value: v, checked: st.sharing === v, on: { change: () => { st.sharing = v; drawPeople(); onChange({ ...st }); } } });
    return h("label", { class: "radio" }, r, " ", label);
  };
  let colleagues = null;
  async function drawPeople() {
    if (st.sharing !== "private") {
      replace(people);
      return;
    }
    if (!colleagues) {
      replace(people, ui.loading());
      try {
        const a = await Vuo.api.command("maps.colleagues", {});
        const me = Vuo.state.me?.user?.id;
        colleagues = (a?.items || []).filter((p) => p.id !== me);
      } catch (e) {
        replace(people, ui.errorPanel(e, { title: "The people could not be listed", retry: drawPeople }));
        return;
      }
    }
    if (st.sharing !== "private") return;
    if (!colleagues.length) {
      replace(people, h("p", { class: "small muted" }, "There is nobody else in your organization yet."));
      return;
    }
    replace(people, h("fieldset", null, h("legend", null, "Also open to"), colleagues.map((p) => {
      const box = h("input", { type: "checkbox", checked: st.shared_with.includes(p.id), on: { change: () => {
        st.shared_with = box.checked ? [...new Set([...st.shared_with, p.id])] : st.shared_with.filter((x) => x !== p.id);
        onChange({ ...st });
      } } });
      return h("label", { class: "check" }, box, " ", String(p.name || p.email || p.id));
    })));
  }
  drawPeople();
  return h("fieldset", { class: "sharing-fields" }, h("legend", null, "Who can see it"),
    radio("org", "Everyone in my organization"), radio("private", "Only me and the people I choose"), people);
}
