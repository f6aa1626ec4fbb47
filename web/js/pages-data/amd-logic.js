// What the auto model screens compute from runs and tries, and the one-read-at-a-time refresher of a run page.
// Pure, so node's test runner imports it as the browser gets it.

const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const num = (v) => typeof v === "number" && Number.isFinite(v);

export const BUSY_RUN = ["queued", "running"];

export function runStatus(run) {
  return typeof run?.status === "string" ? run.status : "draft";
}

export function isBusyRun(run) {
  return BUSY_RUN.includes(runStatus(run));
}

const KIND_WORDS = { logistic: "Logistic classifier", nearest: "Nearest neighbours", linear: "Linear regression" };

export function trialKind(trial) {
  const arch = trial?.architecture;
  if (arch === "pixel_classifier") {
    const alg = obj(trial?.params).algorithm;
    return alg === "random_forest" ? "Random forest" : alg === "logistic" ? "Logistic classifier" : "Picture classifier";
  }
  return KIND_WORDS[arch] || String(arch ?? "");
}

export function trialSettings(trial) {
  const p = obj(trial?.params);
  const arch = trial?.architecture;
  if (arch === "nearest") return p.k + " neighbours vote";
  if (arch === "logistic") return "learning rate " + p.learning_rate + ", " + p.epochs + " passes";
  if (arch === "linear") return !num(p.l2) || p.l2 === 0 ? "plain fit" : "weights kept small (" + p.l2 + ")";
  if (arch === "pixel_classifier") {
    if (p.algorithm === "logistic") return "one straight dividing rule per class";
    return p.trees + " trees, up to " + p.max_depth + " levels deep";
  }
  return Object.entries(p).map(([k, v]) => k + " " + (typeof v === "object" ? JSON.stringify(v) : v)).join(", ");
}

export function barName(trial, rank) {
  let name = trialKind(trial);
  if (trial?.architecture === "pixel_classifier") {
    const p = obj(trial.params);
    name = p.algorithm === "logistic" ? "Logistic" : "Forest " + p.trees + "x" + p.max_depth;
  }
  return rank + ". " + name;
}

export function scoreText(task, score) {
  if (!num(score)) return "-";
  if (task === "regression") return "R² " + score.toFixed(3);
  return (score * 100).toFixed(1) + "%";
}

export const FILTERS = [["all", "All"], ["running", "Running"], ["finished", "Finished"], ["stopped", "Stopped"]];
const IN_FILTER = { running: ["queued", "running"], finished: ["done"], stopped: ["failed", "cancelled"] };

export function inFilter(run, filter) {
  return filter === "all" || (IN_FILTER[filter] || []).includes(runStatus(run));
}

export function filterCounts(runs) {
  const out = {};
  for (const [id] of FILTERS) out[id] = (runs || []).filter((r) => inFilter(r, id)).length;
  return out;
}

export function runFigures(runs) {
  const list = runs || [];
  return {
    experiments: list.length,
    running: list.filter(isBusyRun).length,
    finished: list.filter((r) => runStatus(r) === "done").length,
    saved: list.filter((r) => typeof r?.model === "string" && r.model).length,
  };
}

// The best score of a run: its best record's score, else its first try's.
export function bestScore(run) {
  const b = obj(run?.best);
  if (num(b.score)) return b.score;
  const first = Array.isArray(run?.trials) ? run.trials[0] : null;
  return num(first?.score) ? first.score : null;
}

// Sources an auto run can learn from: ready tables, and ready vector sources of at least two shapes.
export function datasetsOf(sources) {
  return (sources || []).filter((s) => {
    // Features added by command leave a source's status "empty"; holding features, it is as good as ready.
    const status = s?.status ?? "ready";
    if (!s || !(status === "ready" || (status === "empty" && Number(s.feature_count) > 0))) return false;
    const kind = s.kind ?? "vector";
    if (kind === "table") return true;
    return kind === "vector" && (Number(s.feature_count) || 0) >= 2;
  }).map((s) => ({ ...s, kindLabel: s.kind === "table" ? "Table" : "Labelled shapes" }));
}

// The runs that saved a model, oldest first by finish, else by creation.
export function savedVersions(runs) {
  const when = (r) => String(r?.finished_at || r?.created_at || "");
  return (runs || []).filter((r) => typeof r?.model === "string" && r.model).sort((a, b) => when(a).localeCompare(when(b)));
}

// A run's reads, one at a time: a kick while a read is out asks for exactly one more after it; stop ends it all.
export function refresher(read) {
  let running = false;
  let again = false;
  let stopped = false;
  async function kick() {
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        try {
          await read();
        } catch {
          /* the next tick tries again */
        }
      } while (again && !stopped);
    } finally {
      running = false;
    }
  }
  return { kick, stop: () => { stopped = true; }, get busy() { return running; }, get stopped() { return stopped; } };
}
