#!/usr/bin/env bash
# Rendering a report to HTML: `vuo --json action reports R render` on a report whose first page holds a
# manual table of 10,000 rows x 10 cells and whose second page holds a map of a 5,000-point source, beside a
# Python standard-library reference on the same data folder (it reads the same rows and features with
# sqlite3, writes the table cells through html.escape and the same <circle .../> elements with two-decimal
# coordinates, and writes the page). `vuo --data D whoami`, a bare engine open, is measured beside them.
# Usage: bench/report_render.sh [path to vuo]   (default build/release/vuo)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="${1:-build/release/vuo}"
for tool in hyperfine python3 "$VUO"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
D="$WORK/data"
export VUO_ADMIN_EMAIL=bench@example.test VUO_ADMIN_PASSWORD=bench-pass-123 VUO_PASSWORD_COST=1000
V="$VUO --local --data $D"
"$VUO" --data "$D" init >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

id_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
S=$($V --json create sources --json '{"name":"Points","style":{"color":"#1C7ED6"}}' | id_of)
# 5,000 points in batches that fit one command-line argument.
for batch in 0 1 2 3 4 5 6 7 8 9; do
    F=$(python3 - "$batch" <<'PY'
import json, sys
b = int(sys.argv[1])
feats = [{"type": "Feature", "properties": {"n": i},
          "geometry": {"type": "Point", "coordinates": [-10 + (i * 7919 % 2000) / 100, 40 + (i * 104729 % 1000) / 100]}}
         for i in range(b * 500, b * 500 + 500)]
print(json.dumps({"type": "FeatureCollection", "features": feats}, separators=(",", ":")))
PY
)
    $V --json run sources.add_features --set source="$S" --set "features=$F" >/dev/null
done
R=$($V --json create reports --json '{"title":"Bench report"}' | id_of)
P1=$($V --json create report_pages --json "{\"report\":\"$R\",\"blocks\":[{\"type\":\"table\",\"columns\":[\"c0\",\"c1\",\"c2\",\"c3\",\"c4\",\"c5\",\"c6\",\"c7\",\"c8\",\"c9\"]}]}" | id_of)
$V --json create report_pages --json "{\"report\":\"$R\",\"blocks\":[{\"type\":\"map\",\"source\":\"$S\",\"title\":\"Points\"}]}" >/dev/null
# The 10,000 rows go straight into the stored page: one command-line argument could not hold them.
python3 - "$D/vuo.db" "$P1" <<'PY'
import json, sqlite3, sys
rows = [[f"r{r} <c{c}> & \"{r * c}\"" if c % 2 else r * 10 + c for c in range(10)] for r in range(10000)]
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE docs SET data = json_set(data, '$.blocks[0].rows', json(?)) WHERE id = ?", (json.dumps(rows), sys.argv[2]))
db.commit()
PY

cat >"$WORK/reference.py" <<'PY'
# The same page from the same rows and features, with the standard library only.
import html, json, math, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
report = sys.argv[2]
pages = [json.loads(d) for (d,) in db.execute(
    "SELECT data FROM docs WHERE kind = 'report_pages' AND json_extract(data, '$.report') = ? "
    "ORDER BY json_extract(data, '$.number')", (report,))]
def cell(v):
    if isinstance(v, str): return v
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, (int, float)): return str(round(v, 4)).removesuffix(".0")
    return json.dumps(v, separators=(",", ":"))
out = ['<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Bench report</title></head><body>']
for page in pages:
    out.append('<section class="page">')
    for block in page.get("blocks", []):
        if block["type"] == "table":
            out.append("<table><thead><tr>")
            out.extend(f"<th>{html.escape(c)}</th>" for c in block["columns"])
            out.append("</tr></thead><tbody>")
            for row in block["rows"]:
                out.append("<tr>" + "".join(f"<td>{html.escape(cell(v))}</td>" for v in row) + "</tr>")
            out.append("</tbody></table>")
        elif block["type"] == "map":
            org, = db.execute("SELECT org FROM docs WHERE id = ?", (block["source"],)).fetchone()
            points = [json.loads(g)["coordinates"] for (g,) in db.execute(
                "SELECT json_extract(data, '$.geometry') FROM docs WHERE kind = 'features' AND org = ? AND "
                "json_extract(data, '$.source') = ? ORDER BY json_extract(data, '$.seq') LIMIT 5000", (org, block["source"]))]
            xs, ys = [p[0] for p in points], [p[1] for p in points]
            pad = lambda lo, hi: 0.5 if hi == lo else (hi - lo) * 0.05
            w, s, e, n = min(xs) - pad(min(xs), max(xs)), min(ys) - pad(min(ys), max(ys)), max(xs) + pad(min(xs), max(xs)), max(ys) + pad(min(ys), max(ys))
            scale = min(640 / (e - w), 400 / (n - s))
            ox, oy = (640 - (e - w) * scale) / 2, (400 - (n - s) * scale) / 2
            out.append('<figure><svg xmlns="http://www.w3.org/2000/svg" class="map" viewBox="0 0 640 420">')
            for x, y in points:
                out.append(f'<g class="feat"><circle cx="{(x - w) * scale + ox:.2f}" cy="{(n - y) * scale + oy:.2f}" r="3" fill="#1C7ED6"/></g>')
            out.append("</svg></figure>")
    out.append("</section>")
out.append("</body></html>")
sys.stdout.write("".join(out))
PY

# Both sides once, so the folder is warm and the work is checked to be the same size.
ours=$($V --json action reports "$R" render | python3 -c 'import json,sys; c=json.load(sys.stdin)["content"]; print(c.count("<td>"), c.count("<circle "))')
theirs=$(python3 "$WORK/reference.py" "$D/vuo.db" "$R" | python3 -c 'import sys; c=sys.stdin.read(); print(c.count("<td>"), c.count("<circle "))')
echo "cells and circles: vuo $ours, reference $theirs"
[ "$ours" = "$theirs" ] || { echo "the two pages differ in size" >&2; exit 1; }

hyperfine --warmup 2 --min-runs 15 --export-markdown "$WORK/result.md" --export-json "$WORK/result.json" \
    --command-name "vuo render" "$V --json action reports $R render" \
    --command-name "python reference" "python3 $WORK/reference.py $D/vuo.db $R" \
    --command-name "vuo whoami (engine open)" "$V whoami"
cat "$WORK/result.md"
python3 - "$WORK/result.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
v, p, o = r["vuo render"], r["python reference"], r["vuo whoami (engine open)"]
print(f"median vuo render {v:.1f} ms, python reference {p:.1f} ms, ratio {v / p:.2f}; "
      f"bare engine open {o:.1f} ms, render less the open {v - o:.1f} ms")
PY
