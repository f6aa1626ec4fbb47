#!/usr/bin/env bash
# The video probe through the real binary, with ffmpeg's clips and small programs named ffprobe first on PATH:
# - `vuo serve` without ffprobe on its PATH: the catalogue's media commands and the videos' description, and
#   503 for the probe;
# - `vuo --local run media.probe`, one process per case since the program is looked for once per process:
#   no ffprobe, the real one on a 25 fps, a 30000/1001 fps and an audio-only clip, and stand-ins that fail,
#   answer no JSON, answer {}, or give a frame rate of 0/0;
# - `vuo serve` with a stand-in that sleeps 60 s: killed and reaped at the 20 s limit while the server runs on.
# A failed probe leaves the video as it was. Usage: tests/scripts/media_probe.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
for tool in ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
D="$(mktemp -d)"
trap 'rm -rf "$D"' EXIT
/usr/bin/python3 - "$VUO" "$D" "$(dirname "$0")" <<'PY'
import json, os, subprocess, sys, time, urllib.request

VUO, TMP = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import served
from served import check, fail, login, ok, refused

DATA = os.path.join(TMP, "data")
PASSWORD = "media-probe-password"
SYSTEM_PATH = os.environ.get("PATH", "/usr/bin:/bin")

def folder(name):
    path = os.path.join(TMP, name)
    os.makedirs(path, exist_ok=True)
    return path

def stand_in(name, body):
    """A folder holding a program named ffprobe that runs the given shell text."""
    path = folder(name)
    with open(os.path.join(path, "ffprobe"), "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(os.path.join(path, "ffprobe"), 0o755)
    return path

def clip(name, *args):
    out = os.path.join(TMP, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", *args, out], check=True)
    return open(out, "rb").read()

def serve(path):
    os.environ["PATH"] = path
    try:
        return served.start(VUO, DATA, TMP, "admin@media.test", PASSWORD)
    finally:
        os.environ["PATH"] = SYSTEM_PATH

def stop(server):
    server.terminate()
    server.wait(timeout=60)

def upload(token, name, mime, data):
    req = urllib.request.Request(f"{served.base}/api/v1/files/upload?name={name}&mime={mime}", data=data, method="PUT")
    req.add_header("authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=60) as resp:
        answer = json.loads(resp.read())
    return answer.get("id") or answer["file"]["id"]

def local(path, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VUO_")}
    env.update(PATH=path, XDG_CONFIG_HOME=folder("config"))
    return subprocess.run([VUO, "--json", "--local", "--data", DATA, *args], capture_output=True, text=True,
                          timeout=120, env=env)

def video(id):
    p = local(SYSTEM_PATH, "get", "videos", id)
    check(p.returncode == 0, f"get video {id}: {p.returncode} {p.stderr}")
    return json.loads(p.stdout)

clips = {
    "a.mp4": clip("a.mp4", "testsrc=duration=2:size=64x48:rate=25", "-pix_fmt", "yuv420p"),
    "b.mp4": clip("b.mp4", "testsrc=duration=2:size=64x48:rate=30000/1001", "-pix_fmt", "yuv420p"),
    "tone.m4a": clip("tone.m4a", "sine=duration=1"),
}
EMPTY = folder("empty")  # a PATH without ffprobe

# 1. Served without ffprobe.
server = serve(EMPTY)
try:
    A = login("admin@media.test", PASSWORD)
    meta = ok("GET", "/api/v1/meta", token=A)
    media = [(c["name"], c["title"]) for c in meta["commands"] if c["name"].startswith("media.")]
    # The catalogue lists commands by name.
    check(media == [("media.at", "Camera position at a time"), ("media.export_annotations", "Export video notes"),
                    ("media.probe", "Read the video's length and size"), ("media.track_geojson", "Track for drawing")],
          f"media commands in the catalogue: {media}")
    ids = {}
    for name, mime in (("a.mp4", "video/mp4"), ("b.mp4", "video/mp4"), ("tone.m4a", "video/mp4")):
        file = upload(A, name, mime, clips[name])
        ids[name] = ok("POST", "/api/v1/videos", {"title": name, "file": file}, A)["id"]
    for name in ("failing", "blank", "zero_rate"):
        ids[name] = ok("POST", "/api/v1/videos", {"title": name, "file": upload(A, name + ".mp4", "video/mp4", b"x")},
                       A)["id"]
    before = ok("GET", f"/api/v1/videos/{ids['a.mp4']}", token=A)
    refused("POST", "/api/v1/commands/media.probe", {"video": ids["a.mp4"]}, A, 503, "unavailable",
            "ffprobe is not installed here; enter the duration by hand")
    check(ok("GET", f"/api/v1/videos/{ids['a.mp4']}", token=A) == before, "a refused probe changed the video")
finally:
    stop(server)

# 2. One process per probe.
d = json.loads(local(SYSTEM_PATH, "describe", "videos").stdout)
check([f["name"] for f in d["fields"]] == ["title", "file", "description", "duration_secs", "recorded_at", "sensor",
                                           "width", "height", "fps", "track", "footprint", "bbox", "status", "source",
                                           "thumbnail", "tags", "sensitivity", "meta"], f"video fields: {d['fields']}")
check([a["name"] for a in d["actions"]] == ["import_track", "clear_track"], f"video actions: {d['actions']}")

def probe(path, name):
    return local(path, "run", "media.probe", "--set", "video=" + ids[name])

def refusal(path, name, code, message):
    before = video(ids[name])
    p = probe(path, name)
    check(p.returncode == code and p.stderr == f"Error: {message}\n",
          f"probe of {name} with PATH {path}: exit {p.returncode}, {p.stderr!r}; wanted {code}, {message!r}")
    check(video(ids[name]) == before, f"a failed probe changed {name}")

refusal(EMPTY, "a.mp4", 1, "ffprobe is not installed here; enter the duration by hand")
failing = [
    ("exit 1", 2, "ffprobe could not read this file; check that it is a video"),
    ("echo not json", 2, "ffprobe gave an answer that could not be read"),
    ("echo '{}'", 2, "ffprobe found no video details in this file"),
]
for n, (body, code, message) in enumerate(failing):
    refusal(stand_in(f"standin{n}", body) + ":" + SYSTEM_PATH, "failing", code, message)

def probed(path, name, want):
    p = probe(path, name)
    check(p.returncode == 0, f"probe of {name}: exit {p.returncode}: {p.stderr}")
    got = json.loads(p.stdout)
    check(got == want and all(type(got[k]) is type(want[k]) for k in want), f"probe of {name}: {got}, wanted {want}")
    v = video(ids[name])
    check(all(v.get(k) == want[k] for k in want) and v["status"] == "ready", f"{name} after its probe: {v}")
    return v

probed(SYSTEM_PATH, "a.mp4", {"duration_secs": 2.0, "fps": 25.0, "height": 48, "width": 64})
check(probed(SYSTEM_PATH, "b.mp4", {"duration_secs": 2.002, "fps": 29.97, "height": 48, "width": 64})["fps"] == 29.97,
      "30000/1001 fps")
tone = json.loads(probe(SYSTEM_PATH, "tone.m4a").stdout)
check(list(tone) == ["duration_secs"] and tone["duration_secs"] > 0.9, f"the audio-only file: {tone}")
zero = stand_in("zero", "echo '" + json.dumps({"format": {"duration": "3.5"}, "streams": [
    {"codec_type": "video", "width": 8, "height": 6, "r_frame_rate": "0/0"}]}) + "'")
v = probed(zero + ":" + SYSTEM_PATH, "zero_rate", {"duration_secs": 3.5, "height": 6, "width": 8})
check("fps" not in v or v["fps"] is None, f"a frame rate of 0/0 was written: {v}")

# 3. A sleeper is killed at the limit and reaped, while the server runs on.
pid_file = os.path.join(TMP, "sleeper.pid")
server = serve(stand_in("sleeper", f"echo $$ > '{pid_file}'; exec sleep 60") + ":" + SYSTEM_PATH)
try:
    A = login("admin@media.test", PASSWORD)
    before = ok("GET", f"/api/v1/videos/{ids['blank']}", token=A)
    started = time.monotonic()
    refused("POST", "/api/v1/commands/media.probe", {"video": ids["blank"]}, A, 503, "unavailable",
            "ffprobe took too long to answer; enter the duration by hand")
    waited = time.monotonic() - started
    # Not before its limit, and well before the sleeper would have ended by itself.
    check(20 <= waited < 60, f"the sleeper was stopped after {waited:.1f} s")
    pid = int(open(pid_file).read())
    try:
        os.kill(pid, 0)  # succeeds for a running or an unreaped process
        fail(f"the sleeper {pid} is still there")
    except ProcessLookupError:
        pass
    check(ok("GET", f"/api/v1/videos/{ids['blank']}", token=A) == before, "a timed-out probe changed the video")
    check(server.poll() is None, "the server ended")
finally:
    stop(server)
print("media probe: all checks passed")
PY
