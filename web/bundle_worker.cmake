# Joins the module's script (its WebAssembly inside) and the worker's own script into one
# classic script that only defines escgpWorkerMain: the page starts a worker from that
# function's text, which needs no fetch and so works from file:// too.
file(READ ${MODULE} module_text)
file(READ ${WORKER} worker_text)
file(WRITE ${OUTPUT}.part "// Made by the build from the page's worker.js and the library's module.\n"
  "function escgpWorkerMain() {\n${module_text}\n${worker_text}\n}\n")
file(RENAME ${OUTPUT}.part ${OUTPUT})
