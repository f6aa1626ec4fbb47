// The workflow builder: steps of commands and jobs with conditions, inputs and a trigger, checked while
// typing; then running it and following its runs. A change redraws only the card it came from.
import { h, replace } from "../core/dom.js";
import { actionButton } from "./kit.js";
import {
  newStepId, cleanId, renameStep, deleteStep, moveItem, replaceAt, removeAt, argSkeleton, takesLine, insertText,
  OPS, looseValue, inputDefault, defaultText, stepHead, orderText, cleanStep, newTrigger,
} from "./util.js";

const NOT_JSON = "This is not valid JSON yet. The last good version is kept.";
const BUSY = new Set(["queued", "running"]);

const blank = () => ({ name: "", description: "", enabled: true, steps: [], inputs: [], trigger: { kind: "manual" }, tags: [] });

function fieldRow(Vuo, label, control, help) {
  const id = control.id || (control.id = Vuo.ui.nextId("w"));
  return Vuo.ui.field({ label, id, help }, control);
}

function select(options, value, onPick, attrs = {}) {
  const sel = h("select", attrs, options.map(([v, l]) => h("option", { value: String(v) }, l)));
  sel.value = value === undefined || value === null ? "" : String(value);
  sel.addEventListener("change", () => onPick(sel.value));
  return sel;
}

export function workflowPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const signal = ctx.signal;
    const isNew = !ctx.params.id;
    const canWrite = Vuo.can("workflows:write");
    const canRun = canWrite && Vuo.can("jobs:write");
    const [doc, catalog] = await Promise.all([
      isNew ? null : Vuo.api.getOne("workflows", ctx.params.id, { signal }),
      Vuo.api.command("workflows.catalog", {}, { signal }).catch((e) => {
        if (e && e.name === "AbortError") throw e;
        return null;
      }),
    ]);
    const commands = Array.isArray(catalog?.commands) ? catalog.commands : [];
    const jobs = Array.isArray(catalog?.jobs) ? catalog.jobs : [];
    const wf = { ...blank(), ...(doc || {}) };
    for (const k of ["steps", "inputs", "tags"]) if (!Array.isArray(wf[k])) wf[k] = [];
    if (!wf.trigger || typeof wf.trigger !== "object") wf.trigger = { kind: "manual" };
    let saved = doc;
    let dirty = false;
    if (doc) ctx.setTitle(String(doc.name || "Workflow"));

    // ----- checking while typing -----
    const check = h("p", { class: "wf-check", role: "status", hidden: true });
    let checkTimer = null;
    let checkAsk = 0;
    function scheduleCheck() {
      clearTimeout(checkTimer);
      checkTimer = setTimeout(runCheck, 600);
    }
    ctx.onCleanup(() => clearTimeout(checkTimer));
    async function runCheck() {
      const n = ++checkAsk;
      check.hidden = false;
      if (!wf.steps.length) {
        check.className = "wf-check work-bad";
        check.textContent = "Add at least one step.";
        return;
      }
      try {
        const answer = await Vuo.api.command("workflows.validate", { steps: wf.steps.map(cleanStep), inputs: wf.inputs, trigger: wf.trigger }, { signal });
        if (n !== checkAsk) return;
        check.className = "wf-check work-good";
        check.textContent = orderText(answer?.order);
      } catch (e) {
        if (n !== checkAsk || (e && e.name === "AbortError")) return;
        check.className = "wf-check work-bad";
        check.textContent = (e && e.message) || "Something went wrong. Please try again.";
      }
    }
    function changed() {
      dirty = true;
      ctx.setDirty(true);
      scheduleCheck();
    }

    // ----- about it -----
    const nameBox = h("input", { type: "text", value: wf.name, readOnly: !canWrite });
    nameBox.addEventListener("input", () => { wf.name = nameBox.value; changed(); });
    const descBox = h("textarea", { rows: 3, readOnly: !canWrite });
    descBox.value = String(wf.description ?? "");
    descBox.addEventListener("input", () => { wf.description = descBox.value; changed(); });
    const tagsBox = h("input", { type: "text", value: wf.tags.join(", "), readOnly: !canWrite });
    tagsBox.addEventListener("input", () => { wf.tags = tagsBox.value.split(",").map((t) => t.trim()).filter(Boolean); changed(); });
    const aboutCard = ui.card({ title: "About it" }, fieldRow(Vuo, "Name", nameBox), fieldRow(Vuo, "What it does", descBox), fieldRow(Vuo, "Tags", tagsBox, "Comma separated."));

    // ----- steps -----
    const stepList = h("ol", { class: "fold-list", "aria-label": "Steps" });
    const entryOf = (step) => (step.run === "job" ? jobs : commands).find((c) => c.name === step.name) || null;

    function stepCard(i) {
      const bodyId = ui.nextId("step");
      const headText = h("span", { class: "fold-sum" }, stepHead(wf.steps[i], i));
      const toggle = h("button", { type: "button", class: "fold-toggle", "aria-expanded": "false", "aria-controls": bodyId }, headText);
      let body = null;
      const refresh = () => { headText.textContent = stepHead(wf.steps[i], i); };
      const put = (patch) => {
        const next = { ...wf.steps[i], ...patch };
        for (const k of Object.keys(patch)) if (patch[k] === undefined) delete next[k];
        wf.steps = replaceAt(wf.steps, i, next);
        refresh();
        changed();
      };
      const draw = () => replace(body, canWrite ? stepForm(i, put, draw) : h("fieldset", { class: "work-plain", disabled: true }, stepForm(i, put, draw)));
      toggle.addEventListener("click", () => {
        const open = toggle.getAttribute("aria-expanded") !== "true";
        toggle.setAttribute("aria-expanded", open ? "true" : "false");
        if (!body) {
          body = h("div", { class: "fold-body", id: bodyId });
          draw();
          el.appendChild(body);
        }
        body.hidden = !open;
      });
      const tools = canWrite ? [
        ui.button({ icon: "chevron-up", variant: "ghost", small: true, ariaLabel: "Move this step up", title: "Move up", disabled: i === 0, onClick: () => { wf.steps = moveItem(wf.steps, i, i - 1); changed(); drawSteps(); } }),
        ui.button({ icon: "chevron-down", variant: "ghost", small: true, ariaLabel: "Move this step down", title: "Move down", disabled: i === wf.steps.length - 1, onClick: () => { wf.steps = moveItem(wf.steps, i, i + 1); changed(); drawSteps(); } }),
        ui.button({ icon: "trash", variant: "ghost", small: true, ariaLabel: "Delete this step", title: "Delete", onClick: async () => {
          if (!(await ui.confirm({ title: "Delete this step?", danger: true }))) return;
          wf.steps = deleteStep(wf.steps, i);
          changed();
          drawSteps();
        } }),
      ] : null;
      const el = h("li", { class: "fold wf-step", dataset: { index: i } }, h("div", { class: "fold-head" }, toggle, tools));
      return el;
    }

    function stepForm(i, put, redraw) {
      const step = wf.steps[i];
      const idBox = h("input", { type: "text", value: String(step.id ?? ""), spellcheck: "false" });
      idBox.addEventListener("input", () => {
        const clean = cleanId(idBox.value);
        if (clean !== idBox.value) {
          const at = idBox.selectionStart;
          idBox.value = clean;
          idBox.setSelectionRange(at, at);
        }
        const old = wf.steps[i].id;
        wf.steps = renameStep(wf.steps, old, clean);
        put({});
      });
      const runSel = select([["command", "A command"], ["job", "A background job"]], step.run === "job" ? "job" : "command", (v) => {
        put({ run: v, name: undefined, args: undefined });
        redraw();
      });
      const list = step.run === "job" ? jobs : commands;
      const names = list.map((c) => [c.name, String(c.title || c.name) + " (" + c.name + ")"]);
      if (step.name && !list.some((c) => c.name === step.name)) names.push([step.name, step.name]);
      const takes = h("p", { class: "work-help" }, takesLine(entryOf(step)?.args));
      const argsNote = h("p", { class: "field-help work-bad", hidden: true, role: "status" }, NOT_JSON);
      const argsBox = h("textarea", { rows: 5, class: "mono", spellcheck: "false" });
      argsBox.value = JSON.stringify(step.args && typeof step.args === "object" ? step.args : {}, null, 2);
      const nameSel = select([["", step.run === "job" ? "Choose a job" : "Choose a command"], ...names], step.name || "", (v) => {
        const entry = list.find((c) => c.name === v);
        const args = argSkeleton(entry?.args);
        put({ name: v || undefined, args });
        argsBox.value = JSON.stringify(args);
        argsNote.hidden = true;
        takes.textContent = takesLine(entry?.args);
      });
      argsBox.addEventListener("input", () => {
        let parsed;
        try {
          parsed = JSON.parse(argsBox.value);
        } catch {
          argsNote.hidden = false;
          return;
        }
        if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
          argsNote.hidden = false;
          return;
        }
        argsNote.hidden = true;
        put({ args: parsed });
      });
      // Puts a placeholder at the cursor of the arguments.
      const fieldBox = h("input", { type: "text", placeholder: "Field (optional)", "aria-label": "Field of the result", class: "wf-insert-field" });
      const earlier = wf.steps.slice(0, i).filter((s) => s.id);
      const inserter = h("select", { "aria-label": "Insert a value" }, h("option", { value: "" }, "Insert a value"),
        earlier.length ? h("optgroup", { label: "Results of earlier steps" }, earlier.map((s) => h("option", { value: "s:" + s.id }, s.id))) : null,
        wf.inputs.length ? h("optgroup", { label: "Inputs" }, wf.inputs.filter((x) => x.name).map((x) => h("option", { value: "i:" + x.name }, x.name))) : null);
      inserter.addEventListener("change", () => {
        const v = inserter.value;
        inserter.value = "";
        if (!v) return;
        const piece = v.startsWith("s:") ? insertText("step", v.slice(2), fieldBox.value) : insertText("input", v.slice(2));
        const start = argsBox.selectionStart ?? argsBox.value.length;
        const end = argsBox.selectionEnd ?? start;
        argsBox.value = argsBox.value.slice(0, start) + piece + argsBox.value.slice(end);
        argsBox.setSelectionRange(start + piece.length, start + piece.length);
        argsBox.dispatchEvent(new Event("input"));
        argsBox.focus();
      });
      // The condition.
      const when = step.when && typeof step.when === "object" ? step.when : null;
      const condOn = h("input", { type: "checkbox", checked: !!when });
      const pathBox = h("input", { type: "text", value: String(when?.path ?? ""), placeholder: "steps.a.result.count" });
      const opSel = select(OPS, when?.op || "eq", () => writeWhen(), { "aria-label": "Comparison" });
      const valueBox = h("input", { type: "text", value: when && "value" in when ? (typeof when.value === "string" ? when.value : JSON.stringify(when.value)) : "", "aria-label": "Value" });
      const condRow = h("div", { class: "work-row", hidden: !when }, fieldRow(Vuo, "Path", pathBox), fieldRow(Vuo, "Comparison", opSel), fieldRow(Vuo, "Value", valueBox));
      const valueRow = valueBox.closest(".field");
      function writeWhen() {
        const op = opSel.value;
        if (valueRow) valueRow.hidden = op === "exists";
        if (!condOn.checked) return put({ when: undefined });
        const w = { path: pathBox.value.trim(), op };
        if (op !== "exists") w.value = looseValue(valueBox.value);
        put({ when: w });
      }
      if (valueRow) valueRow.hidden = (when?.op || "eq") === "exists";
      condOn.addEventListener("change", () => {
        condRow.hidden = !condOn.checked;
        writeWhen();
      });
      pathBox.addEventListener("input", writeWhen);
      valueBox.addEventListener("input", writeWhen);
      const failSel = select([["stop", "Stop the run"], ["continue", "Carry on with the next step"]], step.on_error === "continue" ? "continue" : "stop",
        (v) => put({ on_error: v === "continue" ? "continue" : undefined }));
      return [
        fieldRow(Vuo, "Step name (no spaces)", idBox),
        h("div", { class: "work-row" }, fieldRow(Vuo, "What to run", runSel), fieldRow(Vuo, step.run === "job" ? "Job" : "Command", nameSel)),
        (() => { const r = fieldRow(Vuo, "Arguments", argsBox); r.append(argsNote, takes); return r; })(),
        h("div", { class: "work-row" }, inserter, fieldBox),
        h("label", { class: "check" }, condOn, h("span", null, "Only run this step when a condition is true")),
        condRow,
        fieldRow(Vuo, "If this step fails", failSel),
      ];
    }

    function drawSteps() {
      replace(stepList, wf.steps.map((_, i) => stepCard(i)));
    }
    const addStep = select([["", "Add a step"], ["command", "A command"], ["job", "A background job"]], "", (v) => {
      if (!v) return;
      addStep.value = "";
      wf.steps = [...wf.steps, { id: newStepId(wf.steps, v), run: v, args: {} }];
      changed();
      drawSteps();
    }, { "aria-label": "Add a step" });
    const stepsCard = ui.card({ title: "Steps" }, check, stepList, canWrite ? addStep : null);

    // ----- inputs -----
    const inputsBox = h("div");
    function drawInputs() {
      if (!wf.inputs.length) {
        replace(inputsBox, h("p", { class: "muted" }, "No inputs. It runs the same way every time."));
        return;
      }
      replace(inputsBox, wf.inputs.map((inp, i) => {
        const set = (patch) => {
          const next = { ...wf.inputs[i], ...patch };
          for (const k of Object.keys(patch)) if (patch[k] === undefined) delete next[k];
          wf.inputs = replaceAt(wf.inputs, i, next);
          changed();
        };
        const name = h("input", { type: "text", value: String(inp.name ?? "") });
        name.addEventListener("input", () => set({ name: name.value.trim() }));
        const kind = select([["text", "Text"], ["number", "Number"], ["bool", "Yes or no"], ["json", "JSON"]], inp.kind || "text", (v) => set({ kind: v, default: inputDefault(v, def.value) }));
        const def = h("input", { type: "text", value: defaultText(inp.default) });
        def.addEventListener("input", () => set({ default: inputDefault(wf.inputs[i].kind || "text", def.value) }));
        const req = h("input", { type: "checkbox", checked: !!inp.required });
        req.addEventListener("change", () => set({ required: req.checked ? true : undefined }));
        const remove = ui.button({ icon: "trash", variant: "ghost", small: true, ariaLabel: "Remove this input", title: "Remove", onClick: () => { wf.inputs = removeAt(wf.inputs, i); changed(); drawInputs(); } });
        return h("div", { class: "wf-input-row" }, fieldRow(Vuo, "Name", name), fieldRow(Vuo, "Kind", kind), fieldRow(Vuo, "Default", def),
          h("label", { class: "check" }, req, h("span", null, "Required")), canWrite ? remove : null);
      }));
    }
    const addInput = ui.button({ label: "Add an input", icon: "plus", small: true, onClick: () => {
      wf.inputs = [...wf.inputs, { name: "input_" + (wf.inputs.length + 1), kind: "text" }];
      changed();
      drawInputs();
    } });
    const inputsWrap = canWrite ? h("div", null, inputsBox, addInput) : h("fieldset", { class: "work-plain", disabled: true }, inputsBox);
    const inputsCard = ui.card({ title: "Inputs" }, h("p", { class: "work-help" }, "Values asked for when it runs. Use them as {{inputs.name}}."), inputsWrap);

    // ----- trigger -----
    const triggerBox = h("div");
    const kindSel = select([["manual", "By hand"], ["event", "When an event happens"], ["schedule", "On a schedule"]], wf.trigger.kind || "manual", (v) => {
      wf.trigger = newTrigger(v, wf.trigger);
      changed();
      drawTrigger();
    }, { "aria-label": "When it starts" });
    function drawTrigger() {
      const t = wf.trigger;
      if (t.kind === "schedule") {
        const box = h("input", { type: "text", inputmode: "numeric", value: String(t.every_minutes ?? 60) });
        box.addEventListener("input", () => {
          const s = box.value.trim();
          const n = s === "" ? 60 : Number(s);
          if (!Number.isInteger(n)) return;
          wf.trigger = { ...wf.trigger, every_minutes: n };
          changed();
        });
        replace(triggerBox, fieldRow(Vuo, "Run every (minutes)", box, "From 5 to 10,080 (a week)."));
      } else if (t.kind === "event") {
        const ev = h("input", { type: "text", value: String(t.event ?? "") });
        ev.addEventListener("input", () => { wf.trigger = { ...wf.trigger, event: ev.value.trim() }; changed(); });
        const cond = h("textarea", { rows: 3, class: "mono", spellcheck: "false" });
        cond.value = Array.isArray(t.conditions) ? JSON.stringify(t.conditions) : "";
        cond.addEventListener("input", () => {
          const s = cond.value.trim();
          if (s === "") {
            const next = { ...wf.trigger };
            delete next.conditions;
            wf.trigger = next;
            return changed();
          }
          let parsed;
          try {
            parsed = JSON.parse(s);
          } catch {
            return;
          }
          if (!Array.isArray(parsed)) return;
          wf.trigger = { ...wf.trigger, conditions: parsed };
          changed();
        });
        replace(triggerBox, fieldRow(Vuo, "Event name", ev, "For example acquisition.delivered. End with * to match a family of events."),
          fieldRow(Vuo, "Conditions (optional)", cond, 'A JSON list, for example [{"path": "data.level", "op": "eq", "value": "error"}].'));
      } else {
        replace(triggerBox, h("p", { class: "muted" }, "It starts when someone presses Run now."));
      }
    }
    const triggerCard = ui.card({ title: "When it starts" }, canWrite ? h("div", null, fieldRow(Vuo, "Starts", kindSel), triggerBox)
      : h("fieldset", { class: "work-plain", disabled: true }, fieldRow(Vuo, "Starts", kindSel), triggerBox));

    // ----- save, run, on and off -----
    async function save() {
      const name = String(wf.name ?? "").trim();
      if (!name) {
        ui.toast("Give the workflow a name first.", "danger");
        nameBox.focus();
        return false;
      }
      const body = { name, description: wf.description ?? "", enabled: wf.enabled !== false, steps: wf.steps.map(cleanStep), inputs: wf.inputs, trigger: wf.trigger, tags: wf.tags };
      const out = saved ? await Vuo.api.update("workflows", saved.id, body) : await Vuo.api.create("workflows", body);
      dirty = false;
      ctx.setDirty(false);
      ui.toast("Saved.", "success");
      if (!saved) {
        saved = out;
        Vuo.go("/workflows/" + encodeURIComponent(out.id), { replace: true });
        return true;
      }
      saved = out;
      Object.assign(wf, { name: out.name, enabled: out.enabled });
      drawHead();
      return true;
    }
    function askValues() {
      return new Promise((resolve) => {
        let answer = null;
        const controls = wf.inputs.filter((x) => x.name).map((inp) => {
          const kind = inp.kind || "text";
          let el;
          let get;
          if (kind === "bool") {
            el = h("input", { type: "checkbox", checked: inp.default === true });
            get = () => el.checked;
          } else if (kind === "json") {
            el = h("textarea", { rows: 3, class: "mono" });
            el.value = inp.default === undefined ? "" : JSON.stringify(inp.default);
            get = () => (el.value.trim() === "" ? undefined : looseValue(el.value));
          } else {
            el = h("input", { type: "text", inputmode: kind === "number" ? "decimal" : null, value: inp.default === undefined ? "" : String(inp.default) });
            get = () => {
              const s = el.value.trim();
              if (s === "") return undefined;
              return kind === "number" && Number.isFinite(Number(s)) ? Number(s) : el.value;
            };
          }
          return { name: inp.name, row: kind === "bool" ? h("label", { class: "check" }, el, h("span", null, inp.name)) : fieldRow(Vuo, inp.name + (inp.required ? " *" : ""), el), get };
        });
        const go = ui.button({ label: "Run now", variant: "primary", onClick: () => {
          answer = {};
          for (const c of controls) {
            const v = c.get();
            if (v !== undefined) answer[c.name] = v;
          }
          dlg.close();
        } });
        const dlg = ui.modal({ title: "Values for this run", content: h("div", null, controls.map((c) => c.row)),
          actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), go], onClose: () => resolve(answer) });
      });
    }
    let waitJob = null;
    async function runNow() {
      if (dirty && !(await save())) return;
      let inputs = {};
      if (wf.inputs.length) {
        inputs = await askValues();
        if (!inputs) return;
      }
      const job = await Vuo.api.action("workflows", saved.id, "run", { inputs });
      ui.toast("Started. Follow it under Recent runs.", "success");
      if (job?.id) waitJob = job.id;
      loadRuns();
    }
    const headBox = h("div");
    function drawHead() {
      const badges = [];
      if (saved) {
        badges.push(h("span", { class: "work-count" }, ui.badge(saved.enabled !== false ? "On" : "Off", saved.enabled !== false ? "success" : "neutral")));
        badges.push(h("span", { class: "muted small work-count" }, saved.last_run ? "Last run " + Vuo.fmt.ago(saved.last_run) : "Never run"));
      }
      const actions = [];
      if (saved && canRun) actions.push(actionButton({ label: "Run now", icon: "play", onClick: runNow }));
      if (saved && canWrite) {
        const on = saved.enabled !== false;
        actions.push(actionButton({ label: on ? "Turn off" : "Turn on", onClick: async () => {
          saved = await Vuo.api.action("workflows", saved.id, on ? "disable" : "enable", {});
          wf.enabled = saved.enabled;
          drawHead();
        } }));
      }
      if (canWrite) actions.push(actionButton({ label: "Save", variant: "primary", onClick: save }));
      replace(headBox, ui.pageHeader({ title: saved ? String(saved.name ?? "") : "New workflow", back: { href: "#/workflows", label: "Workflows" }, badges, actions }));
    }

    // ----- recent runs -----
    const runsBox = h("div");
    let pollTimer = null;
    let runsAsk = 0;
    ctx.onCleanup(() => clearTimeout(pollTimer));
    async function loadRuns() {
      if (!saved) return;
      clearTimeout(pollTimer);
      const n = ++runsAsk;
      let runs;
      try {
        runs = (await Vuo.api.list("workflow_runs", { workflow: saved.id, sort: "-started_at", limit: 10 }, { signal }))?.items || [];
      } catch (e) {
        if (signal.aborted || n !== runsAsk) return;
        replace(runsBox, ui.errorPanel(e, { retry: loadRuns }));
        return;
      }
      if (signal.aborted || n !== runsAsk) return;
      drawRuns(runs);
      let again = runs.some((r) => r.status === "running");
      if (waitJob) {
        // A run started by hand has no record until its job starts: wait on the job until a run of it ends.
        const ended = runs.some((r) => r.job === waitJob && r.status !== "running");
        let jobBusy = false;
        if (!ended) {
          try {
            jobBusy = BUSY.has(String((await Vuo.api.getOne("jobs", waitJob, { signal }))?.status));
          } catch {
            jobBusy = false;
          }
        }
        if (jobBusy) again = true;
        else waitJob = null;
        // A quick job can end between the two reads: its run was not in the list read before, so read once more.
        if (!ended && !jobBusy) {
          if (signal.aborted || n !== runsAsk) return;
          return loadRuns();
        }
      }
      if (signal.aborted || n !== runsAsk) return;
      if (again) pollTimer = setTimeout(loadRuns, 3000);
      else if (saved) Vuo.api.getOne("workflows", saved.id, { signal }).then((d) => { saved = d; drawHead(); }).catch(() => {});
    }
    function drawRuns(runs) {
      if (!runs.length) {
        replace(runsBox, h("div", null, h("p", null, "It has not run yet"), h("p", { class: "muted small" }, canRun ? "Press Run now to start it by hand." : "Runs appear here once it starts.")));
        return;
      }
      replace(runsBox, h("ul", { class: "wf-runs" }, runs.map((r) => h("li", { class: "wf-run", dataset: { job: r.job ?? "" } },
        h("div", { class: "wf-run-head" }, ui.badge(String(r.status ?? "")), h("span", { class: "muted small" }, Vuo.fmt.ago(r.started_at)),
          h("span", { class: "small" }, String(r.trigger || "manual"))),
        r.error ? h("p", { class: "work-bad small" }, String(r.error)) : null,
        Array.isArray(r.steps) && r.steps.length ? h("ul", { class: "wf-run-steps" }, r.steps.map((s) => h("li", null,
          ui.badge(String(s?.status ?? "")), " ", h("span", { class: "work-mono" }, String(s?.id ?? "")),
          s?.error ? h("span", { class: "work-bad" }, " " + String(s.error)) : null,
          s && "result" in s && s.result !== null && s.result !== undefined
            ? h("details", null, h("summary", null, "Result"), h("pre", null, JSON.stringify(s.result, null, 2))) : null))) : null))));
    }
    const runsCard = saved ? ui.card({ title: "Recent runs", actions: ui.button({ icon: "refresh", variant: "ghost", small: true, ariaLabel: "Read the runs again", title: "Read the runs again", onClick: loadRuns }) }, runsBox) : null;

    drawHead();
    drawSteps();
    drawInputs();
    drawTrigger();
    if (saved) loadRuns();
    return h("div", { class: "wf-builder" }, headBox,
      h("div", { class: "wf-cols" },
        h("div", null, aboutCard, stepsCard, inputsCard, triggerCard),
        h("div", null, runsCard)));
  };
}
