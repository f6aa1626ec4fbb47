// The data page group: loading, sources and services. A page whose server side is missing is not registered.
import { ingestPage } from "./ingest.js";
import { sourcesPage, sourcePage } from "./sources.js";
import { servicesPage } from "./services.js";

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
}
