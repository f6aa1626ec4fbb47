"""What the benchmark scripts do with `vuo --local` on one data folder: run a command, time a process, fill a
source from a GeoJSON file and run a job to its end."""
import datetime, json, os, subprocess, sys, time

def timed(cmd):
    """Seconds and peak RSS (kB) of one process, and its standard output."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if p.returncode != 0: sys.exit(f"{cmd}: {p.stderr}")
    return seconds, int(p.stderr.strip().splitlines()[-1]), p.stdout

class Local:
    def __init__(self, vuo, data, work):
        self.vuo, self.data, self.work = vuo, data, work

    def run(self, *args):
        p = subprocess.run([self.vuo, "--local", "--data", self.data, "--json", *args], capture_output=True, text=True)
        if p.returncode != 0: sys.exit(f"{' '.join(args[:2])}: {p.stderr}")
        return json.loads(p.stdout) if p.stdout.strip() else None

    def source(self, name, file):
        with open(os.path.join(self.work, file)) as f:
            features = json.load(f)["features"]
        s = self.run("create", "sources", "--json", json.dumps({"name": name}))["id"]
        for start in range(0, len(features), 10000):
            part = os.path.join(self.work, "part.json")
            with open(part, "w") as f:
                json.dump(features[start:start + 10000], f)
            self.run("run", "sources.add_features", "--set", "source=" + s, "--set", "features=@" + part)
        return s

    def job(self, kind, payload):
        """Seconds and peak RSS of `job <id> --wait`, and the finished job."""
        queued = self.run("run", "jobs.enqueue", "--json-args", json.dumps({"kind": kind, "payload": payload}))
        seconds, rss, out = timed([self.vuo, "--local", "--data", self.data, "--json", "job", queued["id"], "--wait"])
        return seconds, rss, json.loads(out)

def run_seconds(done):
    """Seconds from the job's start to its end as the job records them: the end-to-end figure without the
    process start and the CLI's one-second look at the job."""
    when = lambda text: datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
    return when(done["finished_at"]) - when(done["started_at"])
