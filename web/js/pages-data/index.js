// The data page group: loading, sources and services, imagery, labeling and tasks, then models, validation,
// auto models and teaching. A page whose server side is missing is not registered.
import { ingestPage } from "./ingest.js";
import { sourcesPage, sourcePage } from "./sources.js";
import { servicesPage } from "./services.js";
import { modelsPage } from "./models.js";
import { modelNewPage } from "./model-new.js";
import { validationPage, validationSetPage, sandboxPage } from "./validation.js";
import { amdOverviewPage } from "./amd-overview.js";
import { amdNewPage } from "./amd-new.js";
import { amdRunPage } from "./amd.js";
import { imageryPage, orderPage, taskingPage } from "./acquisition.js";
import { buyImageryPage } from "./buy-imagery.js";
import { schedulerPage, newCollectionPage } from "./scheduler.js";
import { annotationListPage } from "./annotation-grid.js";
import { annotationNewPage } from "./annotation-new.js";
import { annotationPage } from "./annotation.js";
import { tasksPage, taskPage } from "./tasks.js";
import { teachPage } from "./teach.js";
import { teachProjectPage } from "./teach-label.js";

// The imagery pages follow what the server checks: the commands need their own rights beside the documents'.
function registerImagery(Vuo) {
  const at = "acquisition";
  if (Vuo.hasResource("orders") && Vuo.hasCommand("acquire.search")) {
    Vuo.route("/acquisition", { title: "Imagery", feature: at, perm: "orders:read", menu: { group: at, label: "Orders", icon: "image", order: 10 }, render: imageryPage(Vuo) });
    if (Vuo.hasCommand("acquire.options") && Vuo.hasCommand("acquire.buy")) {
      Vuo.route("/acquisition/buy", { title: "Buy imagery", feature: at, perm: ["orders:write", "acquire:write"], menu: { group: at, label: "Buy imagery", icon: "search", order: 20 }, render: buyImageryPage(Vuo) });
    }
    Vuo.route("/acquisition/orders/:id", { title: "Order", feature: at, perm: "orders:read", render: orderPage(Vuo) });
  }
  if (Vuo.hasResource("taskings")) {
    Vuo.route("/acquisition/tasking", { title: "Request new pictures", feature: at, perm: ["taskings:write", "acquire:read"], render: taskingPage(Vuo) });
  }
  if (Vuo.hasResource("collection_tasks")) {
    Vuo.route("/acquisition/scheduler", { title: "Scheduler", feature: at, perm: "collection_tasks:read", menu: { group: at, label: "Scheduler", icon: "calendar", order: 30 }, render: schedulerPage(Vuo) });
    Vuo.route("/acquisition/scheduler/new", { title: "New collection task", feature: at, perm: ["collection_tasks:write", "acquire:read"], render: newCollectionPage(Vuo) });
  }
}

function registerLabeling(Vuo) {
  if (Vuo.hasResource("annotation_projects") && Vuo.hasCommand("annotation.browse")) {
    Vuo.route("/annotation", { title: "Labeling", perm: "annotation_projects:read", menu: { group: "labeling", label: "Labeling projects", icon: "tag", order: 10 }, render: annotationListPage(Vuo) });
    Vuo.route("/annotation/new", { title: "New labeling project", perm: "annotation_projects:write", render: annotationNewPage(Vuo) });
    Vuo.route("/annotation/:id", { title: "Labeling project", perm: "annotation_projects:read", render: annotationPage(Vuo) });
  }
  if (Vuo.hasResource("manual_tasks")) {
    Vuo.route("/manual-tasks", { title: "My tasks", perm: "manual_tasks:read", menu: { group: "labeling", label: "My tasks", icon: "check", order: 20 }, render: tasksPage(Vuo) });
    Vuo.route("/manual-tasks/:id", { title: "Task", perm: "manual_tasks:read", render: taskPage(Vuo) });
  }
}

export function register(Vuo) {
  if (Vuo.hasCommand("ingest.preview")) {
    Vuo.route("/ingest", { title: "Load data", perm: "ingestion:read", menu: { group: "data", label: "Load data", icon: "upload", order: 10 }, render: ingestPage(Vuo) });
  }
  if (Vuo.hasResource("sources")) {
    Vuo.route("/sources", { title: "Sources", perm: "sources:read", menu: { group: "data", label: "Sources", icon: "database", order: 20 }, render: sourcesPage(Vuo) });
    Vuo.route("/sources/:id", { title: "Source", perm: "sources:read", render: sourcePage(Vuo) });
  }
  if (Vuo.hasResource("map_servers")) {
    Vuo.route("/services", { title: "Services", perm: "map_servers:read", menu: { group: "data", label: "Services", icon: "satellite", order: 25 }, render: servicesPage(Vuo) });
  }
  registerImagery(Vuo);
  registerLabeling(Vuo);
  if (Vuo.hasResource("models") && Vuo.hasResource("architectures")) {
    Vuo.route("/models", { title: "Models", perm: "models:read", menu: { group: "ai", label: "Models", icon: "cube", order: 10 }, render: modelsPage(Vuo) });
    Vuo.route("/models/new", { title: "Add a model", perm: "models:write", render: modelNewPage(Vuo) });
    Vuo.route("/models/:id", { title: "Model", perm: "models:read", render: modelsPage(Vuo) });
    if (Vuo.hasCommand("models.sandbox")) {
      Vuo.route("/ai-sandbox", { title: "Try a model", perm: "models:read", menu: { group: "ai", label: "Try a model", icon: "bolt", order: 30 }, render: sandboxPage(Vuo) });
    }
  }
  if (Vuo.hasResource("validation_sets")) {
    Vuo.route("/validation", { title: "Validation", perm: "validation_sets:read", menu: { group: "ai", label: "Validation", icon: "shield", order: 20 }, render: validationPage(Vuo) });
    Vuo.route("/validation/:id", { title: "Test set", perm: "validation_sets:read", render: validationSetPage(Vuo) });
  }
  if (Vuo.hasResource("amd_runs")) {
    Vuo.route("/amd", { title: "Auto models", perm: "amd_runs:read", menu: { group: "ai", label: "Auto models", icon: "sparkles", order: 15 }, render: amdOverviewPage(Vuo) });
    if (Vuo.hasCommand("amd.suggest")) Vuo.route("/amd/new", { title: "New auto run", perm: "amd_runs:write", render: amdNewPage(Vuo) });
    Vuo.route("/amd/:id", { title: "Auto run", perm: "amd_runs:read", render: amdRunPage(Vuo) });
  }
  if (Vuo.hasResource("annotation_projects") && Vuo.hasResource("annotations") && Vuo.hasResource("models")) {
    Vuo.route("/teach", { title: "Teach a model", perm: "annotation_projects:write", menu: { group: "ai", label: "Teach a model", icon: "bolt", order: 5 }, render: teachPage(Vuo) });
    Vuo.route("/teach/:id", { title: "Teach a model", perm: "annotation_projects:read", render: teachProjectPage(Vuo) });
  }
}
