// A stand-in OpenID Connect provider on a loopback port: discovery, /authorize (303 back with a code and the
// state), /token (an ID token signed with an RSA key made at start), /jwks. It signs in whoever `person` names.
import http from "node:http";
import { generateKeyPairSync, createSign, createHash, randomBytes } from "node:crypto";

const b64url = (buf) => Buffer.from(buf).toString("base64url");

export async function startIdp({ clientId }) {
  const { privateKey, publicKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const jwk = { ...publicKey.export({ format: "jwk" }), kid: "test-key", alg: "RS256", use: "sig" };
  const grants = new Map();
  const idp = { person: { sub: "person-1", email: "user@example.com", name: "Una User" }, seen: [] };
  const sign = (claims) => {
    const head = b64url(JSON.stringify({ alg: "RS256", typ: "JWT", kid: jwk.kid }));
    const body = b64url(JSON.stringify(claims));
    const s = createSign("RSA-SHA256").update(head + "." + body).sign(privateKey);
    return head + "." + body + "." + b64url(s);
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, idp.issuer);
    idp.seen.push(req.method + " " + url.pathname);
    const json = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (url.pathname === "/.well-known/openid-configuration") {
      return json(200, { issuer: idp.issuer, authorization_endpoint: idp.issuer + "/authorize", token_endpoint: idp.issuer + "/token", jwks_uri: idp.issuer + "/jwks",
        response_types_supported: ["code"], subject_types_supported: ["public"], id_token_signing_alg_values_supported: ["RS256"] });
    }
    if (url.pathname === "/jwks") return json(200, { keys: [jwk] });
    if (url.pathname === "/authorize") {
      const code = b64url(randomBytes(16));
      grants.set(code, { nonce: url.searchParams.get("nonce"), challenge: url.searchParams.get("code_challenge"), person: { ...idp.person } });
      const back = new URL(url.searchParams.get("redirect_uri"));
      back.searchParams.set("code", code);
      back.searchParams.set("state", url.searchParams.get("state") || "");
      res.writeHead(303, { Location: back.href });
      return res.end();
    }
    if (url.pathname === "/token" && req.method === "POST") {
      let text = "";
      req.on("data", (d) => { text += d; });
      req.on("end", () => {
        const form = new URLSearchParams(text);
        const grant = grants.get(form.get("code"));
        grants.delete(form.get("code"));
        if (!grant) return json(400, { error: "invalid_grant" });
        const verifier = form.get("code_verifier");
        if (grant.challenge && (!verifier || b64url(createHash("sha256").update(verifier).digest()) !== grant.challenge)) return json(400, { error: "invalid_grant" });
        const now = Math.floor(Date.now() / 1000);
        const claims = { iss: idp.issuer, aud: clientId, iat: now, exp: now + 300, email_verified: true, ...grant.person, ...(grant.nonce ? { nonce: grant.nonce } : {}) };
        json(200, { access_token: b64url(randomBytes(16)), token_type: "Bearer", expires_in: 300, id_token: sign(claims) });
      });
      return;
    }
    json(404, { error: "not_found" });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  idp.issuer = `http://127.0.0.1:${server.address().port}`;
  idp.stop = () => new Promise((resolve) => server.close(resolve));
  return idp;
}
