// The data directory's upload card: like the files page, with no folder, and failures also toasted.
import { uploadCard } from "./files.js";

export function directoryUpload(Vuo, onUploaded) {
  return Vuo.can("files:write") ? uploadCard(Vuo, { onUploaded, toastFailures: true }) : null;
}
