// The page: opens files, hands them to the worker (escgp-worker.js, which runs the library),
// shows the picture and the file's description, and saves conversions. Nothing leaves the
// browser.
"use strict";

// A job the worker has not answered in this time is taken as hung: the worker is replaced.
const JOB_TIME_LIMIT_MS = 60000;

// ---- the worker ----------------------------------------------------------------------

// The worker starts from the text of escgpWorkerMain (escgp-worker.js) through a blob: URL:
// no fetch, so the page also works when opened from a local folder.
const workerUrl = URL.createObjectURL(
  new Blob(["(" + escgpWorkerMain.toString() + ")();"], {type: "text/javascript"}));

let worker = null;
let nextJobId = 1;
const pending = new Map();  // id -> {job, resolve, timer}

function startWorker() {
  worker = new Worker(workerUrl);
  worker.onmessage = (event) => finishJob(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    restartWorker("the decoder stopped: " + (event.message || "error in the worker"));
  };
}

// Fails the oldest job with reason and gives the others to a fresh worker.
function restartWorker(reason, failedId) {
  worker.terminate();
  startWorker();
  const ids = [...pending.keys()];
  const failed = failedId !== undefined ? failedId : ids[0];
  for (const id of ids) {
    const entry = pending.get(id);
    clearTimeout(entry.timer);
    if (id === failed) {
      pending.delete(id);
      entry.resolve({ok: false, reason});
    } else {
      post(id, entry);
    }
  }
}

function finishJob(answer) {
  const entry = pending.get(answer.id);
  if (!entry) return;
  clearTimeout(entry.timer);
  pending.delete(answer.id);
  if (answer.fatal) restartWorker(answer.reason, -1);
  entry.resolve(answer);
}

function post(id, entry) {
  entry.timer = setTimeout(
    () => restartWorker("the decoder took longer than " + JOB_TIME_LIMIT_MS / 1000 +
                        " seconds and was stopped", id),
    JOB_TIME_LIMIT_MS);
  pending.set(id, entry);
  worker.postMessage(entry.job);
}

function runJob(job) {
  return new Promise((resolve) => {
    const id = nextJobId++;
    post(id, {job: {...job, id}, resolve});
  });
}

// ---- opened files --------------------------------------------------------------------

const entries = [];      // {name, state, source, answer, element}
let selected = null;
let zoom = 1;
let fitting = true;

const $ = (id) => document.getElementById(id);
const canvas = $("picture");

function startsWith(bytes, signature) {
  return signature.every((b, i) => bytes[i] === b);
}

// Pictures the library does not read in this build (PNG, JPEG, GIF) go to the browser's
// own decoder; everything else to the library, which names what it cannot read.
function decodedByBrowser(bytes) {
  return startsWith(bytes, [0x89, 0x50, 0x4e, 0x47]) || startsWith(bytes, [0xff, 0xd8, 0xff]) ||
         startsWith(bytes, [0x47, 0x49, 0x46, 0x38]);
}

async function browserPixels(file) {
  const bitmap = await createImageBitmap(file, {colorSpaceConversion: "none",
                                                premultiplyAlpha: "none"});
  try {
    const scratch = document.createElement("canvas");
    scratch.width = bitmap.width;
    scratch.height = bitmap.height;
    const context = scratch.getContext("2d", {willReadFrequently: true});
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(0, 0, bitmap.width, bitmap.height);
    return {op: "fromRgba", rgba: data.data.buffer, width: bitmap.width, height: bitmap.height};
  } finally {
    bitmap.close();
  }
}

async function openFile(file) {
  const entry = {name: file.name, state: "loading", source: null, answer: null};
  entry.element = document.createElement("button");
  entry.element.type = "button";
  entry.element.className = "entry";
  entry.element.addEventListener("click", () => select(entry));
  entries.push(entry);
  renderEntry(entry);
  const list = $("files");
  list.querySelector(".empty")?.remove();
  list.append(entry.element);
  if (!selected) select(entry);

  let answer;
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (decodedByBrowser(bytes)) {
      try {
        entry.source = await browserPixels(file);
      } catch (error) {
        throw new Error("the browser cannot decode this picture");
      }
    } else {
      entry.source = {op: "load", bytes: bytes.buffer};
    }
    // The worker receives a copy: the source stays here for conversions.
    answer = await runJob(copySource(entry.source));
  } catch (error) {
    answer = {ok: false, reason: error.message || String(error)};
  }
  entry.answer = answer;
  entry.state = answer.ok ? "shown" : "failed";
  renderEntry(entry);
  if (selected === entry) show(entry);
}

function copySource(source) {
  return source.op === "load"
    ? {op: "load", bytes: source.bytes.slice(0)}
    : {op: "fromRgba", rgba: source.rgba.slice(0), width: source.width, height: source.height};
}

function renderEntry(entry) {
  const a = entry.answer;
  const detail = entry.state === "loading" ? "decoding…"
    : a.ok ? `${a.width} × ${a.height}` : "cannot be shown";
  entry.element.dataset.state = entry.state;
  entry.element.dataset.name = entry.name;
  entry.element.replaceChildren(entry.name, Object.assign(document.createElement("small"),
                                                          {textContent: detail}));
}

function select(entry) {
  selected = entry;
  for (const e of entries) e.element.classList.toggle("selected", e === entry);
  fitting = true;
  show(entry);
}

function show(entry) {
  const a = entry.answer;
  const error = $("error");
  const shown = entry.state === "shown";
  for (const id of ["to-png", "to-bmp", "to-kvx"]) $(id).disabled = !shown;
  if (entry.state === "failed") {
    error.textContent = `${entry.name}: ${a.reason}`;
    error.hidden = false;
  } else {
    error.hidden = true;
    error.textContent = "";
  }
  if (shown) {
    canvas.width = a.width;
    canvas.height = a.height;
    const image = new ImageData(new Uint8ClampedArray(a.rgba), a.width, a.height);
    canvas.getContext("2d").putImageData(image, 0, 0);
  } else {
    canvas.width = 0;
    canvas.height = 0;
  }
  canvas.dataset.name = shown ? entry.name : "";
  applyZoom();
  describe(entry);
}

// ---- zoom ----------------------------------------------------------------------------

function applyZoom() {
  if (fitting && canvas.width > 0) {
    const view = $("viewport");
    zoom = Math.min((view.clientWidth - 8) / canvas.width, (view.clientHeight - 8) / canvas.height);
    zoom = Math.max(zoom, 1 / 64);
  }
  canvas.style.width = canvas.width * zoom + "px";
  canvas.style.height = canvas.height * zoom + "px";
  canvas.classList.toggle("pixelated", zoom >= 1);
  $("zoom-level").textContent = canvas.width > 0 ? Math.round(zoom * 100) + "%" : "";
}

function setZoom(value) {
  fitting = false;
  zoom = Math.min(64, Math.max(1 / 64, value));
  applyZoom();
}

$("fit").addEventListener("click", () => { fitting = true; applyZoom(); });
$("actual").addEventListener("click", () => setZoom(1));
$("zoom-in").addEventListener("click", () => setZoom(zoom * 1.5));
$("zoom-out").addEventListener("click", () => setZoom(zoom / 1.5));
window.addEventListener("resize", () => { if (fitting) applyZoom(); });

// ---- the description -----------------------------------------------------------------

function element(tag, props, ...children) {
  const e = Object.assign(document.createElement(tag), props || {});
  e.append(...children);
  return e;
}

function row(label, value) {
  return element("tr", null, element("th", null, label), element("td", null, String(value)));
}

function hex(rgb) {
  return "#" + rgb.toString(16).padStart(6, "0");
}

function describe(entry) {
  const panel = $("description");
  panel.replaceChildren();
  const a = entry.answer;
  panel.append(element("h2", null, entry.name));
  if (!a) {
    panel.append(element("p", null, "Decoding…"));
    return;
  }
  const d = a.description || {};
  const facts = element("table", {className: "facts"});
  if (d.format) facts.append(row("Format", d.format));
  if (d.picture) {
    facts.append(row("Size", `${d.picture.width} × ${d.picture.height} pixels`));
    facts.append(row("Pixels", d.picture.bits === 8 ? "8 bits, palettised" : `${d.picture.bits} bits`));
  }
  if (a.ok) facts.append(row("Decoded in", a.decodeMs.toFixed(1) + " ms"));
  panel.append(facts);

  if (d.kvx) {
    const k = d.kvx;
    const container = element("table", {className: "kvx"});
    container.append(row("Form", k.form.trim()), row("File size", k.fileSize + " bytes"),
                     row("RIFF size", k.riffSize));
    if (k.hasBitmap) {
      container.append(row("Picture", `${k.width} × ${k.height}`),
                       row("Stream", `${k.streamLength} bytes at ${k.streamOffset}` +
                                     (k.streamEnded ? ", ends with its end code" : ", no end code")),
                       row("Pixel bytes", `${k.bytesProduced} of ${k.bytesExpected}`));
    }
    panel.append(element("h3", null, "Container"), container);

    const chunks = element("table", {className: "chunks"},
      element("tr", null, element("th", null, "Chunk"), element("th", {className: "number"}, "Offset"),
              element("th", {className: "number"}, "Length")));
    for (const c of k.chunks) {
      chunks.append(element("tr", null, element("td", null, `"${c.tag}"`),
                            element("td", {className: "number"}, String(c.offset)),
                            element("td", {className: "number"}, String(c.length))));
    }
    panel.append(element("h3", null, `Chunks (${k.chunks.length})`), chunks);

    const findings = element("ul", {className: "findings"});
    for (const f of k.findings) {
      findings.append(element("li", {className: f.problem ? "problem" : "note"},
                              (f.problem ? "Problem: " : "Note: ") + f.text));
    }
    if (k.findings.length === 0) findings.append(element("li", {className: "note"}, "The file is sound."));
    panel.append(element("h3", null, "Validation"), findings);
  }

  if (d.picture && d.picture.palette.length) {
    const swatches = element("div", {className: "palette"});
    d.picture.palette.forEach((rgb, i) => {
      swatches.append(element("span", {title: `${i}: ${hex(rgb)}`, style: `background:${hex(rgb)}`}));
    });
    panel.append(element("h3", null, "Palette"), swatches);
  }
}

// ---- saving --------------------------------------------------------------------------

function baseName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = element("a", {href: url, download: name});
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function setStatus(text) {
  $("status").textContent = text;
}

async function save(kind) {
  const entry = selected;
  if (!entry || entry.state !== "shown") return;
  const name = baseName(entry.name) + "." + kind;
  if (kind === "png") {
    canvas.toBlob((blob) => {
      download(blob, name);
      setStatus("Saved " + name);
    }, "image/png");
    return;
  }
  setStatus("Writing " + name + "…");
  const optimal = $("kvx-optimal").checked;
  const answer = await runJob({op: "convert", source: copySource(entry.source), format: kind, optimal});
  if (answer.ok) {
    download(new Blob([answer.bytes], {type: "application/octet-stream"}), name);
    setStatus("Saved " + name);
  } else {
    setStatus(name + " could not be written: " + answer.reason);
  }
}

$("to-png").addEventListener("click", () => save("png"));
$("to-bmp").addEventListener("click", () => save("bmp"));
$("to-kvx").addEventListener("click", () => save("kvx"));

// ---- opening -------------------------------------------------------------------------

function openFiles(files) {
  for (const file of files) openFile(file);
}

$("file-input").addEventListener("change", (event) => {
  openFiles([...event.target.files]);
  event.target.value = "";
});

let dragDepth = 0;
window.addEventListener("dragenter", (event) => {
  event.preventDefault();
  dragDepth++;
  $("drop-overlay").hidden = false;
});
window.addEventListener("dragleave", () => {
  if (--dragDepth <= 0) {
    dragDepth = 0;
    $("drop-overlay").hidden = true;
  }
});
window.addEventListener("dragover", (event) => event.preventDefault());
window.addEventListener("drop", (event) => {
  event.preventDefault();
  dragDepth = 0;
  $("drop-overlay").hidden = true;
  openFiles([...event.dataTransfer.files]);
});

startWorker();

// For the page's tests: the opened files and what the worker said about each.
window.escgpViewer = {entries, select: (name) => select(entries.find((e) => e.name === name))};
