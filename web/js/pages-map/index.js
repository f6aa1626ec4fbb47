// The map page group. Its first act is to give every form's geometry field a drawing map.
import { installGeoPicker } from "../map/geopicker.js";

export function register() {
  installGeoPicker();
}
