// The worker side of the page: every file is decoded, described and converted here, so a
// slow or hostile file never holds up the page. The library's module runs in this worker
// only; the page talks to it with one message per job and gets one answer per job.
//
// Jobs: {id, op: "load", bytes}           a picture file
//       {id, op: "fromRgba", rgba, width, height}  a picture the browser decoded
//       {id, op: "convert", source, format: "bmp" | "kvx", optimal}
//         source is the job (load or fromRgba) that made the picture.
// Answers: {id, ok, reason, description, width, height, rgba, decodeMs, totalMs, bytes,
//           fatal}

const modulePromise = createEscGpModule().then((m) => {
  m._WebStart();
  return m;
});

// Files and pictures are at most 2 GiB - 1: the module's lengths are 32-bit and its memory
// 4 GiB, which the copy and the decoded picture share.
const MAX_INPUT_BYTES = 0x7fffffff;

// A job refused before the module ran it: the module is still sound. Anything else thrown
// out of the module (a trap, an exception that escaped it) ends this worker.
class Refusal extends Error {}

function copyIn(m, buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length > MAX_INPUT_BYTES) throw new Refusal("the file is too large for the page (2 GiB at most)");
  const at = m._malloc(Math.max(bytes.length, 1)) >>> 0;
  if (at === 0) throw new Refusal("not enough memory to hold the file");
  m.HEAPU8.set(bytes, at);
  return at;
}

// Runs a load or fromRgba job; the picture then stays current in the module. decodeMs is
// the library's own load of a file, as native programs call it; totalMs adds the file's
// description and the RGBA copy for the canvas.
function open(m, job) {
  let ok;
  const start = performance.now();
  if (job.op === "load") {
    const at = copyIn(m, job.bytes);
    try {
      ok = m._WebLoad(at, job.bytes.byteLength);
    } finally {
      m._free(at);
    }
  } else {
    const at = copyIn(m, job.rgba);
    try {
      ok = m._WebFromRgba(at, job.width, job.height);
    } finally {
      m._free(at);
    }
  }
  const totalMs = performance.now() - start;
  const decodeMs = job.op === "load" ? m._WebDecodeMs() : totalMs;
  return {ok: ok === 1, decodeMs, totalMs};
}

async function run(job) {
  const m = await modulePromise;
  if (job.op === "load" || job.op === "fromRgba") {
    let opened;
    try {
      opened = open(m, job);
    } catch (error) {
      if (!(error instanceof Refusal)) throw error;
      return {id: job.id, ok: false, reason: error.message, description: {}};
    }
    const {ok, decodeMs, totalMs} = opened;
    const answer = {
      id: job.id,
      ok,
      decodeMs,
      totalMs,
      reason: m.UTF8ToString(m._WebReason()),
      description: JSON.parse(m.UTF8ToString(m._WebDescription())),
    };
    if (ok) {
      answer.width = m._WebWidth();
      answer.height = m._WebHeight();
      const at = m._WebRgba() >>> 0;
      answer.rgba = m.HEAPU8.slice(at, at + answer.width * answer.height * 4).buffer;
    }
    return answer;
  }
  if (job.op === "convert") {
    let opened;
    try {
      opened = open(m, job.source);
    } catch (error) {
      if (!(error instanceof Refusal)) throw error;
      return {id: job.id, ok: false, reason: error.message};
    }
    if (!opened.ok)
      return {id: job.id, ok: false, reason: m.UTF8ToString(m._WebReason())};
    const format = job.format === "kvx" ? m._WebFormatKvx() : m._WebFormatBmp();
    if (m._WebConvert(format, job.optimal ? 1 : 0) !== 1)
      return {id: job.id, ok: false, reason: m.UTF8ToString(m._WebReason())};
    const at = m._WebOutput() >>> 0;
    return {id: job.id, ok: true, bytes: m.HEAPU8.slice(at, at + m._WebOutputSize()).buffer};
  }
  return {id: job.id, ok: false, reason: "unknown job " + job.op};
}

self.onmessage = (event) => {
  const job = event.data;
  run(job).then(
    (answer) => {
      const transfer = [answer.rgba, answer.bytes].filter((b) => b);
      self.postMessage(answer, transfer);
    },
    (error) => {
      // A trap leaves the module unusable: the page starts a fresh worker.
      self.postMessage({id: job.id, ok: false, fatal: true,
                        reason: "the decoder stopped: " + (error && error.message || error)});
    });
};
