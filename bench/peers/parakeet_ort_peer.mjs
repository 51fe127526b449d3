// Times ONNX Runtime's CPU runtime (npm onnxruntime-node) on our Parakeet encoder exported to ONNX
// by tests/Speech/parakeet_reference.py, on the takes parakeet_ort_inputs.py wrote. Before timing a
// take it checks the graph's output against our PyTorch reference's, so a wrong export is never
// timed. Prints, per take, the median encoder time in the layout of parakeet_bench.
//   node bench/peers/parakeet_ort_peer.mjs --ort NODE_PREFIX --model ENCODER.onnx --inputs DIR
//        [--threads 8] [--runs 5] [--spinning default|0|1]
// NODE_PREFIX is the folder onnxruntime-node was installed into (npm install --prefix). Spinning:
// ONNX Runtime's worker threads spin between operators unless told not to (default: its own
// setting, which spins); 0 makes them wait passively.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

function options(argv) {
  const out = { threads: 8, runs: 5, spinning: "default" };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    if (!["ort", "model", "inputs", "threads", "runs", "spinning"].includes(key) || i + 1 >= argv.length)
      throw new Error(`unknown or incomplete option ${argv[i]}`);
    out[key] = argv[i + 1];
  }
  for (const key of ["ort", "model", "inputs"])
    if (!out[key]) throw new Error(`--${key} is needed`);
  if (!["default", "0", "1"].includes(out.spinning)) throw new Error("--spinning is default, 0 or 1");
  out.threads = Number(out.threads);
  out.runs = Number(out.runs);
  return out;
}

function floats(file, shape) {
  const bytes = readFileSync(file);
  const count = shape.reduce((a, b) => a * b, 1);
  if (bytes.length !== count * 4) throw new Error(`${file} holds ${bytes.length} bytes, not ${count} floats`);
  // A copy: the buffer Node reads into need not be aligned for a Float32Array.
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const o = options(process.argv.slice(2));
const ort = createRequire(path.join(path.resolve(o.ort), "package.json"))("onnxruntime-node");
const sessionOptions = {
  intraOpNumThreads: o.threads,
  interOpNumThreads: 1,
  executionMode: "sequential",
  graphOptimizationLevel: "all",
};
if (o.spinning !== "default")
  sessionOptions.extra = { session: { intra_op: { allow_spinning: o.spinning } } };
const session = await ort.InferenceSession.create(o.model, sessionOptions);
const inputs = JSON.parse(readFileSync(path.join(o.inputs, "inputs.json"), "utf8"));
console.log(`onnxruntime ${ort.env.versions?.node ?? ort.env.versions?.common ?? "?"}`);
console.log(`threads ${o.threads}\nallow_spinning ${o.spinning}\nprecision fp32`);

for (const take of inputs.takes) {
  const feeds = {
    [session.inputNames[0]]: new ort.Tensor("float32", floats(path.join(o.inputs, take.features), take.shape),
                                            take.shape),
  };
  const first = await session.run(feeds); // also the warm-up
  const got = first[session.outputNames[0]];
  const expected = floats(path.join(o.inputs, take.expected), take.expected_shape);
  if (got.dims.join("x") !== take.expected_shape.join("x"))
    throw new Error(`take ${take.seconds}s: the graph gave ${got.dims.join("x")}, the reference ` +
                    `${take.expected_shape.join("x")}`);
  let worst = 0, scale = 0;
  for (let i = 0; i < expected.length; ++i) {
    worst = Math.max(worst, Math.abs(got.data[i] - expected[i]));
    scale = Math.max(scale, Math.abs(expected[i]));
  }
  // fp32 against fp32 through 24 layers: a faithful graph differs in rounding only.
  if (!(worst <= 1e-3 * scale))
    throw new Error(`take ${take.seconds}s: the graph's output is off the reference's by ${worst} ` +
                    `(largest value ${scale}); the export is wrong`);

  const seconds = [];
  const cpuStart = process.cpuUsage();
  const wallStart = process.hrtime.bigint();
  for (let run = 0; run < o.runs; ++run) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  const wall = Number(process.hrtime.bigint() - wallStart) / 1e9;
  const cpu = process.cpuUsage(cpuStart);
  console.log(`take ${take.seconds}s (median of ${o.runs}, min ${Math.min(...seconds).toFixed(4)} s)`);
  console.log(`  encoder_s ${median(seconds).toFixed(4)}`);
  // Busy threads per second of wall time: near the thread count when they spin between operators.
  console.log(`  cpu_per_wall ${((cpu.user + cpu.system) / 1e6 / wall).toFixed(2)}`);
  console.log(`  largest_difference_to_reference ${(worst / scale).toExponential(2)}`);
}
