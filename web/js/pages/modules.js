// The areas of the app, by route; the start page only asks whether any of them can be opened.
export const MODULES = [
  { area: "See", routes: ["/explore", "/maps", "/stories", "/geostreams"] },
  { area: "Load", routes: ["/ingest", "/sources", "/aois", "/services"] },
  { area: "Acquire", routes: ["/acquisition/buy", "/acquisition", "/acquisition/scheduler"] },
  { area: "Analyse", routes: ["/assistant", "/models", "/amd", "/marketplace"] },
  { area: "Label", routes: ["/annotation", "/manual-tasks"] },
  { area: "Share and run", routes: ["/reports", "/workflows", "/credits", "/users", "/settings"] },
];

export const MODULE_ROUTES = MODULES.flatMap((m) => m.routes);
