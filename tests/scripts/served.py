"""The real `vuo serve` on a free loopback port for the outside scripts, and the JSON client they talk with."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

base = None
port = None


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(ok, message):
    if not ok:
        fail(message)


def start(vuo, data, tmp, admin_email, admin_password):
    """Starts the server on a fresh folder with the given first administrator; answers it once it is up."""
    global base, port
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    base = f"http://127.0.0.1:{port}"
    env = {**os.environ, "VUO_ADMIN_EMAIL": admin_email, "VUO_ADMIN_PASSWORD": admin_password}
    server = subprocess.Popen([vuo, "--data", data, "serve", "--bind", f"127.0.0.1:{port}"],
                              stdout=open(os.path.join(tmp, "server.out"), "w"), stderr=subprocess.STDOUT, env=env)
    for _ in range(300):
        try:
            urllib.request.urlopen(base + "/healthz", timeout=1)
            break
        except Exception:
            time.sleep(0.1)
    return server


def http(method, path, body=None, token=None):
    req = urllib.request.Request(base + path, method=method, data=None if body is None else json.dumps(body).encode())
    req.add_header("content-type", "application/json")
    if token:
        req.add_header("authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=60) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def ok(method, path, body=None, token=None):
    status, answer = http(method, path, body, token)
    check(status in (200, 201), f"{method} {path}: {status} {answer}")
    return answer


def refused(method, path, body, token, status, code, message):
    got, answer = http(method, path, body, token)
    want = {"error": {"code": code, "message": message}}
    check(got == status and answer == want, f"{method} {path} {body}: {got} {answer}, wanted {status} {want}")


def login(email, password):
    return ok("POST", "/api/v1/auth/login", {"email": email, "password": password})["token"]
