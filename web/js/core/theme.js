// Light, dark or the device's own choice ("system" is stored as nothing).
import { store } from "./api.js";

export function themeMode() {
  const v = store.get("vuo.theme");
  return v === "light" || v === "dark" ? v : "system";
}

export function applyTheme(mode = themeMode()) {
  const root = document.documentElement;
  if (mode === "light" || mode === "dark") root.setAttribute("data-theme", mode);
  else root.removeAttribute("data-theme");
}

export function setTheme(mode) {
  store.set("vuo.theme", mode === "light" || mode === "dark" ? mode : null);
  applyTheme(themeMode());
}
