// Whether a route's page exists and this person may open it.
export function canOpen(Vuo, route) {
  const path = String(route).split("?")[0];
  const req = Vuo.router.requirements(path);
  if (!req) return false;
  if (req.feature && Vuo.state.features[req.feature] === false) return false;
  return !req.perm || Vuo.can(req.perm);
}
