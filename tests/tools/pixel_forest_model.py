#!/usr/bin/env python3
# A plain model of the pixel random forest, written from its rules alone, for the tests that compare
# `vuo_pixel_probe forest` with it node for node. Usage: pixel_forest_model.py CSV CLASSES TREES MAX_DEPTH SEED
import struct, math, sys
M64 = (1 << 64) - 1
def f32(x): return struct.unpack('<f', struct.pack('<f', x))[0]
class Rng:
    def __init__(self, v): self.s = ((v * 0x9E3779B97F4A7C15) & M64) | 1
    def next(self):
        x = self.s
        x ^= x >> 12; x ^= (x << 25) & M64; x ^= x >> 27
        self.s = x
        return (x * 0x2545F4914F6CDD1D) & M64
    def below(self, m): v = self.next(); return v % m
    def shuffle(self, a):
        for i in range(len(a) - 1, 0, -1):
            j = self.below(i + 1); a[i], a[j] = a[j], a[i]
def tkey(v):
    b = struct.unpack('<I', struct.pack('<f', v))[0]
    return (~b) & 0xFFFFFFFF if b & 0x80000000 else b | 0x80000000
def term(s, c): return s - sum(x * x for x in c) / s
def grow(X, y, K, trees, max_depth, seed):
    F = len(X[0]); N = len(X)
    M = min(max(1, math.ceil(math.sqrt(F))), F)
    imp = [0.0] * F; out = []
    for i in range(trees):
        rng = Rng(((i + 1) + seed * 1000003) & M64)
        boot = [rng.below(N) for _ in range(min(N, 5000))]
        T = {'feature': [], 'threshold': [], 'left': [], 'right': []}
        def build(samples, d):
            nid = len(T['feature'])
            for k, v in (('feature', -1), ('threshold', 0.0), ('left', 0), ('right', 0)): T[k].append(v)
            cnt = [0] * K
            for s in samples: cnt[y[s]] += 1
            T['left'][nid] = max(range(K), key=lambda c: (cnt[c], -c))
            n = len(samples)
            if sum(1 for c in cnt if c) < 2 or d >= max_depth or n < 4: return nid
            order = list(range(F)); rng.shuffle(order)
            P = term(n, cnt); best = None; tried = 0
            for f in order:
                pairs = sorted([(f32(X[s][f]), y[s]) for s in samples], key=lambda p: tkey(p[0]))
                lc = [0] * K; rc = cnt[:]; cand = None
                for k in range(n - 1):
                    lc[pairs[k][1]] += 1; rc[pairs[k][1]] -= 1
                    if pairs[k][0] == pairs[k + 1][0]: continue
                    g = P - term(k + 1, lc) - term(n - k - 1, rc)
                    if (cand is None and g > 0) or (cand is not None and g > cand[0]): cand = (g, k)
                if cand is None: continue
                tried += 1
                if best is None or cand[0] > best[0]:
                    lo, hi = pairs[cand[1]][0], pairs[cand[1] + 1][0]
                    mid = f32((lo + hi) / 2)
                    best = (cand[0], f, lo if hi <= mid else mid)
                if tried >= M: break
            if best is None: return nid
            g, f, t = best
            L = [s for s in samples if f32(X[s][f]) <= t]; R = [s for s in samples if not f32(X[s][f]) <= t]
            if not L or not R: return nid
            imp[f] += g
            l = build(L, d + 1); r = build(R, d + 1)
            T['feature'][nid] = f; T['threshold'][nid] = t; T['left'][nid] = l; T['right'][nid] = r
            return nid
        build(boot, 0); out.append(T)
    tot = sum(imp)
    return out, [v / tot if tot > 0 else 0.0 for v in imp]
if __name__ == '__main__':
    rows = [l.strip().split(',') for l in open(sys.argv[1]).read().splitlines()[1:] if l.strip()]
    y = [int(r[0]) for r in rows]; X = [[float(v) for v in r[1:]] for r in rows]
    trees, imp = grow(X, y, int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    import json; print(json.dumps({'trees': trees, 'importances': imp}))
