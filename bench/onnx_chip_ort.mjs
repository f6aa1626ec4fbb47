// onnxruntime-node on the picture model benchmark's files, with the same chips as vuo_bench's OnnxChip
// benchmarks: median ms per chip of 200 runs, session creation time, and the largest difference from our
// answer to the first chip. Usage: node bench/onnx_chip_ort.mjs <folder of the models> <threads>
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.cwd(), 'x.js'));
const ort = require('onnxruntime-node');
const [folder, threadText] = process.argv.slice(2);
const threads = Number(threadText) || 1;
const CHIPS = 200;

// The same generator as onnx_chip_values in bench/onnx_chip_bench.cpp: band-major values in [0, 1).
function chipValues(size, chip) {
    const v = new Float32Array(3 * size * size);
    let s = (chip + 1) >>> 0;
    for (let i = 0; i < v.length; ++i) {
        s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
        v[i] = (s >>> 8) / 16777216;
    }
    return v;
}

function interleaved(chip, bands) {
    const pixels = chip.length / bands;
    const out = new Float32Array(chip.length);
    for (let b = 0; b < bands; ++b) for (let p = 0; p < pixels; ++p) out[p * bands + b] = chip[b * pixels + p];
    return out;
}

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const models = {
    detector_nchw: { file: 'detector', size: 640, nhwc: false },
    detector_nhwc: { file: 'detector_nhwc', size: 640, nhwc: true },
    segmenter: { file: 'segmenter', size: 256, nhwc: false },
};
const report = {};
for (const [name, m] of Object.entries(models)) {
    const start = performance.now();
    const session = await ort.InferenceSession.create(path.join(folder, m.file + '.onnx'), {
        intraOpNumThreads: threads,
        interOpNumThreads: 1,
        graphOptimizationLevel: 'all',
    });
    const loadMs = performance.now() - start;
    const dims = m.nhwc ? [1, m.size, m.size, 3] : [1, 3, m.size, m.size];
    const inputs = [];
    for (let i = 0; i < CHIPS; ++i) {
        const chip = chipValues(m.size, i);
        inputs.push(new ort.Tensor('float32', m.nhwc ? interleaved(chip, 3) : chip, dims));
    }
    const times = [];
    const cpuBefore = process.cpuUsage();
    let first;
    for (let i = 0; i < CHIPS; ++i) {
        const begin = performance.now();
        const out = await session.run({ [session.inputNames[0]]: inputs[i] });
        times.push(performance.now() - begin);
        if (i === 0) first = out[session.outputNames[0]].data;
    }
    const cpu = process.cpuUsage(cpuBefore);
    let maxDiff = NaN;
    const oursFile = path.join(folder, m.file + '.ours.f32');
    if (fs.existsSync(oursFile)) {
        const bytes = fs.readFileSync(oursFile);
        const ours = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
        maxDiff = ours.length === first.length ? 0 : Infinity;
        for (let i = 0; i < Math.min(ours.length, first.length); ++i) maxDiff = Math.max(maxDiff, Math.abs(ours[i] - first[i]));
    }
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    report[name] = { ms_per_chip: median(times), mean_ms_per_chip: mean,
        cpu_ms_per_chip: (cpu.user + cpu.system) / 1000 / CHIPS, load_ms: loadMs, max_diff: maxDiff };
}
console.log(JSON.stringify(report));
