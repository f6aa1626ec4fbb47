// The API client: every request goes to this server, under /api/v1, with the saved token.
import { buildQuery } from "./util.js";
import { shared } from "./shared.js";

export class VuoError extends Error {
  constructor(message, code = "error", status = 0) {
    super(message);
    this.name = "VuoError";
    this.code = code;
    this.status = status;
  }
}

const TOKEN_KEY = "vuo.token";
const PART = 16 * 1024 * 1024;
const ONE_SHOT_MAX = 64 * 1024 * 1024;
const NETWORK = "Cannot reach the server. Check your connection and try again.";

// Storage that cannot be used (private mode) reads as nothing and ignores writes.
export const store = {
  get(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      if (value === null || value === undefined) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    } catch {
      /* storage unusable */
    }
  },
};

function token() {
  return store.get(TOKEN_KEY);
}

function setToken(t) {
  store.set(TOKEN_KEY, t || null);
}

function url(path) {
  return path.startsWith("/") ? path : "/api/v1/" + path;
}

// The path and query after "#" to come back to, unless it is the start or the sign-in page.
export function nextFromHash(hash) {
  const after = String(hash || "").replace(/^#/, "");
  if (after === "" || after === "/" || after.startsWith("/signin")) return "";
  return "?next=" + encodeURIComponent(after);
}

function endSession() {
  setToken(null);
  const Vuo = shared.Vuo;
  if (Vuo) Vuo.state.me = null;
  const target = "#/signin" + nextFromHash(location.hash);
  history.replaceState(history.state, "", location.pathname + location.search + target);
  location.reload();
}

function isRawBody(b) {
  return (typeof Blob !== "undefined" && b instanceof Blob) || b instanceof ArrayBuffer || ArrayBuffer.isView(b) || typeof b === "string";
}

async function request(method, path, body, opts = {}) {
  const headers = { Accept: "application/json", ...(opts.headers || {}) };
  // A public page asks as a visitor even when someone is signed in: no token, and a 401 signs nobody out.
  const t = opts.anonymous ? null : token();
  if (t) headers.Authorization = "Bearer " + t;
  const init = { method, headers, signal: opts.signal };
  if (method !== "GET" && method !== "DELETE" && body !== undefined) {
    if (isRawBody(body)) {
      init.body = body;
    } else {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(url(path), init);
  } catch (e) {
    if (e && e.name === "AbortError") throw e;
    throw new VuoError(NETWORK, "network", 0);
  }
  let text;
  try {
    text = await res.text();
  } catch (e) {
    if (e && e.name === "AbortError") throw e;
    throw new VuoError(NETWORK, "network", 0);
  }
  let data = null;
  if (text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (res.status < 200 || res.status > 299) {
    const err = data && typeof data === "object" ? data.error : null;
    const message = (err && err.message) || (typeof data === "string" && data.trim() !== "" ? data : "") || "Something went wrong (" + res.status + ").";
    const code = (err && err.code) || "error";
    if (res.status === 401 && t && !opts.quiet401) endSession();
    throw new VuoError(message, code, res.status);
  }
  return data;
}

function abortError(message = "Upload cancelled") {
  return new DOMException(message, "AbortError");
}

// One PUT with upload progress; XMLHttpRequest is the browser's only way to report it.
function xhrPut(target, blob, { onProgress, signal, failText }) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const xhr = new XMLHttpRequest();
    xhr.open("PUT", target);
    const t = token();
    if (t) xhr.setRequestHeader("Authorization", "Bearer " + t);
    xhr.setRequestHeader("Accept", "application/json");
    const onAbort = () => xhr.abort();
    signal?.addEventListener("abort", onAbort, { once: true });
    const done = () => signal?.removeEventListener("abort", onAbort);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      done();
      let data = null;
      try {
        data = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) return resolve(data);
      const msg = (data && data.error && data.error.message) || failText(xhr.status);
      reject(new VuoError(msg, (data && data.error && data.error.code) || "error", xhr.status));
    };
    xhr.onerror = () => {
      done();
      reject(new VuoError("The upload was interrupted. Check your connection and try again.", "network", 0));
    };
    xhr.onabort = () => {
      done();
      reject(abortError());
    };
    xhr.send(blob);
  });
}

async function upload(file, opts = {}) {
  const { folder, onProgress, signal } = opts;
  const mime = file.type || "application/octet-stream";
  const failText = (s) => "The upload failed (" + s + ").";
  if (file.size <= ONE_SHOT_MAX) {
    const q = buildQuery({ name: file.name, mime, folder });
    return xhrPut("/api/v1/files/upload" + q, file, { onProgress, signal, failText });
  }
  if (signal?.aborted) throw abortError();
  const started = await request("POST", "uploads", { name: file.name, mime }, { signal });
  const id = started.id;
  const count = Math.ceil(file.size / PART);
  let doc;
  try {
    for (let n = 1; n <= count; n++) {
      const part = file.slice((n - 1) * PART, Math.min(n * PART, file.size));
      await xhrPut(`/api/v1/uploads/${encodeURIComponent(id)}/parts/${n}`, part, {
        signal,
        failText,
        onProgress: (f) => onProgress && onProgress((n - 1 + f) / count),
      });
    }
    if (signal?.aborted) throw abortError();
    doc = await request("POST", `uploads/${encodeURIComponent(id)}/complete`, {}, { signal });
  } catch (e) {
    try {
      await request("DELETE", `uploads/${encodeURIComponent(id)}`);
    } catch {
      /* the first error is the one to report */
    }
    throw e;
  }
  if (onProgress) onProgress(1);
  // The parted way carries no folder, so the stored file is moved into it afterwards.
  if (folder) return request("PATCH", `files/${encodeURIComponent(doc.id)}`, { folder });
  return doc;
}

function stream(prefix, handler) {
  let stopped = false;
  let wait = 1000;
  let timer = null;
  let source = null;
  const retry = () => {
    if (stopped) return;
    if (source) {
      source.close();
      source = null;
    }
    timer = setTimeout(open, wait);
    wait = Math.min(wait * 2, 30000);
  };
  async function open() {
    timer = null;
    if (stopped) return;
    let ticket;
    try {
      ticket = (await request("POST", "stream-ticket", {}, { quiet401: true })).ticket;
    } catch {
      return retry();
    }
    if (stopped) return;
    try {
      source = new EventSource("/api/v1/stream" + buildQuery({ ticket, prefix }));
    } catch {
      return retry();
    }
    source.addEventListener("vuo", (e) => {
      wait = 1000;
      try {
        const ev = JSON.parse(e.data);
        handler({ name: ev.name, data: ev.data, at: ev.at });
      } catch (err) {
        console.error("live event failed", err);
      }
    });
    source.onerror = () => retry();
  }
  open();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    if (source) source.close();
  };
}

const seg = (s) => encodeURIComponent(String(s));

export const api = {
  token,
  setToken,
  request,
  get: (path, params, opts) => request("GET", path + buildQuery(params), undefined, opts),
  post: (path, body, opts) => request("POST", path, body ?? {}, opts),
  patch: (path, body, opts) => request("PATCH", path, body ?? {}, opts),
  del: (path, opts) => request("DELETE", path, undefined, opts),
  list: (resource, params, opts) => request("GET", seg(resource) + buildQuery(params), undefined, opts),
  getOne: (resource, id, opts) => request("GET", `${seg(resource)}/${seg(id)}`, undefined, opts),
  create: (resource, doc) => request("POST", seg(resource), doc ?? {}),
  update: (resource, id, patch) => request("PATCH", `${seg(resource)}/${seg(id)}`, patch ?? {}),
  remove: (resource, id) => request("DELETE", `${seg(resource)}/${seg(id)}`),
  action: (resource, id, name, args) => request("POST", `${seg(resource)}/${seg(id)}/actions/${seg(name)}`, args ?? {}),
  command: (name, args, opts) => request("POST", `commands/${seg(name)}`, args ?? {}, opts),
  search: (q, limit = 8, opts) => request("GET", "search" + buildQuery({ q, limit }), undefined, opts),
  async link(fileId, ttl) {
    const args = { id: fileId };
    if (ttl !== undefined) args.ttl_secs = ttl;
    const a = await request("POST", "commands/files.link", args);
    return a.path || a.url;
  },
  upload,
  stream,
};
