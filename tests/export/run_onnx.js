// Runs an ONNX model in ONNX Runtime on a file in the training format and writes every output as
// JSON: {"name": {"dims": [...], "data": [...]}}. Usage: node run_onnx.js model.onnx data width out
// Feature index i goes to column i-1; indices beyond width are left out, as the export documents.
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

function dense(path, width) {
  const lines = fs.readFileSync(path, 'utf8').split('\n').filter((l) => l.trim() !== '');
  const x = new Float32Array(lines.length * width);
  lines.forEach((line, row) => {
    for (const pair of line.trim().split(/\s+/).slice(1)) {
      const [index, value] = pair.split(':');
      const column = Number(index) - 1;
      if (column < width) x[row * width + column] = Number(value);
    }
  });
  return { x, rows: lines.length };
}

async function main() {
  const [modelPath, dataPath, widthText, outPath] = process.argv.slice(2);
  const width = Number(widthText);
  const session = await ort.InferenceSession.create(modelPath);
  const { x, rows } = dense(dataPath, width);
  const result = await session.run({ X: new ort.Tensor('float32', x, [rows, width]) });
  const out = {};
  for (const name of Object.keys(result)) {
    const t = result[name];
    out[name] = { dims: t.dims, data: Array.from(t.data, (v) => Number(v)) };
  }
  fs.writeFileSync(outPath, JSON.stringify(out));
}

main().catch((e) => {
  console.error(String(e && e.message ? e.message : e));
  process.exit(1);
});
