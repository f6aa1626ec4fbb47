// A supplier's terms before anything is bought or asked of it: shown once, accepted by someone who may buy.
import { termsLine } from "./acquisition-logic.js";

async function readTerms(Vuo, providerId) {
  return Vuo.api.command("acquire.eula", providerId ? { provider: providerId } : {});
}

function termsDialog(Vuo, providerId, terms) {
  const ui = Vuo.ui;
  const h = ui.h;
  const mayAccept = Vuo.can("acquire:write");
  return new Promise((resolve) => {
    let answer = false;
    const boxId = ui.nextId("terms");
    const box = h("input", { type: "checkbox", id: boxId, disabled: !mayAccept });
    const problem = h("p", { class: "terms-problem", role: "alert" });
    const text = h("div", { class: "terms-text", tabindex: "0", role: "region", "aria-label": "Terms" });
    text.textContent = String(terms.text ?? "");
    const accept = ui.button({ label: "Accept", variant: "primary", disabled: !mayAccept });
    const cancel = ui.button({ label: "Cancel", onClick: () => dlg.close() });
    accept.addEventListener("click", ui.busy(accept, async () => {
      if (!box.checked) {
        problem.textContent = "Tick the box to accept the terms.";
        return;
      }
      problem.textContent = "";
      try {
        await Vuo.api.command("acquire.accept_eula", { provider: providerId || terms.provider, version: terms.version });
        answer = true;
      } catch (e) {
        ui.toast(e.message, "danger");
      }
      dlg.close();
    }));
    const content = [
      text,
      h("label", { class: "terms-accept", for: boxId }, box, h("span", null, "I have read and accept these terms")),
      mayAccept ? null : h("p", { class: "muted" }, "Ask someone who may buy imagery to accept these terms."),
      problem,
    ];
    const dlg = ui.modal({ title: String(terms.title || "Supplier terms"), content, actions: [cancel, accept], onClose: () => resolve(answer) });
    dlg.el.classList.add("terms-dialog");
  });
}

// True when the supplier has no terms to accept, they are accepted already, or they are accepted now.
export async function ensureTerms(Vuo, providerId) {
  if (!Vuo.hasCommand("acquire.eula")) return true;
  let terms;
  try {
    terms = await readTerms(Vuo, providerId);
  } catch (e) {
    Vuo.ui.toast(e.message, "danger");
    return false;
  }
  if (!terms || !terms.required || terms.accepted) return true;
  return termsDialog(Vuo, providerId, terms);
}

// "Terms accepted by ..." when accepted terms apply to the supplier; null otherwise, failures included.
export async function termsNote(Vuo, providerId) {
  if (!Vuo.hasCommand("acquire.eula")) return null;
  try {
    return termsLine(await readTerms(Vuo, providerId));
  } catch {
    return null;
  }
}
