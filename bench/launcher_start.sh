#!/usr/bin/env bash
# Click to browser: the real `vuo-zuzor` beside the real `vuo` on a fresh home folder, timed from its start
# until the browser opener is called, beside starting `vuo --data D serve --bind 127.0.0.1:8790` directly
# and polling the port with the launcher's own probe (300 ms) and pause (500 ms). Five runs of each; the
# port is fixed, so run it alone. Each server is stopped by its pid, the owner of the listening socket.
# Usage: bench/launcher_start.sh [build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="$(realpath "${1:-build/release}")"
for f in "$BUILD/vuo-zuzor" "$BUILD/vuo"; do
    [ -x "$f" ] || { echo "missing: $f" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

python3 - "$BUILD" "$WORK" <<'PY'
import os, socket, statistics, subprocess, sys, time

build, work = sys.argv[1], sys.argv[2]
vuo = os.path.realpath(os.path.join(build, "vuo"))
launcher = os.path.join(build, "vuo-zuzor")

def probe():
    s = socket.socket()
    s.settimeout(0.3)
    try:
        s.connect(("127.0.0.1", 8790))
        return True
    except OSError:
        return False
    finally:
        s.close()

def port_owner():
    inode = None
    with open("/proc/net/tcp") as tcp:
        next(tcp)
        for line in tcp:
            f = line.split()
            if f[1] == "0100007F:2256" and f[3] == "0A":
                inode = f[9]
    if inode is None:
        return None
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != vuo:
                continue
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                    return int(pid)
        except OSError:
            pass
    return None

def stop_server():
    pid = port_owner()
    if pid is None:
        sys.exit("no server of " + vuo + " listens on 127.0.0.1:8790")
    os.kill(pid, 15)
    for _ in range(400):
        if not probe():
            return
        time.sleep(0.05)
    sys.exit("the server did not stop")

if probe():
    sys.exit("something already listens on 127.0.0.1:8790")

opener = os.path.join(work, "bin")
os.makedirs(opener)
with open(os.path.join(opener, "xdg-open"), "w") as f:
    f.write('#!/bin/sh\ndate +%s.%N > "$(dirname "$0")/opened_at"\n')
os.chmod(os.path.join(opener, "xdg-open"), 0o700)

env = {k: v for k, v in os.environ.items() if k not in ("LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY")}
env["PATH"] = opener + ":" + env.get("PATH", "")

launcher_times, direct_times = [], []
for run in range(5):
    home = os.path.join(work, f"home{run}")
    os.makedirs(home)
    stamp = os.path.join(opener, "opened_at")
    if os.path.exists(stamp):
        os.remove(stamp)
    began = time.time()
    subprocess.run([launcher], env=dict(env, HOME=home), check=True)
    for _ in range(200):
        if os.path.exists(stamp) and os.path.getsize(stamp):
            break
        time.sleep(0.01)
    with open(stamp) as f:
        launcher_times.append(float(f.read()) - began)
    stop_server()

    data = os.path.join(work, f"direct{run}")
    with open(os.path.join(work, f"direct{run}.log"), "ab") as log:
        began = time.time()
        subprocess.Popen([vuo, "--data", data, "serve", "--bind", "127.0.0.1:8790"], env=env,
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        while not probe():
            if time.time() - began > 40:
                sys.exit("the direct server did not start")
            time.sleep(0.5)
        direct_times.append(time.time() - began)
    stop_server()

l, d = statistics.median(launcher_times), statistics.median(direct_times)
print("runs (s): launcher " + " ".join(f"{t:.3f}" for t in launcher_times))
print("          direct   " + " ".join(f"{t:.3f}" for t in direct_times))
print(f"median: launcher {l:.3f} s, direct start {d:.3f} s, difference {l - d:+.3f} s, ratio {l / d:.2f}")
print("goal: launcher within 0.6 s of the direct start, both under 5 s")
PY
