// escgp._escgp: the image library for Python. The package (escgp/__init__.py) wraps these
// calls in the documented functions; this module keeps to the library's own terms.
#include "escgp/formats.h"
#include "escgp/mmio.h"
#include "python/src/module.h"

// libimagequant runs its work on OpenMP threads. Conversions that run side by side on
// several threads ask for one each, as kvxtool's batch does (when the runtime is loaded).
extern "C" void omp_set_num_threads(int) __attribute__((weak));

PYBIND11_MODULE(_escgp, m) {
    using namespace escgp_python;
    m.doc() = "The EscGp image library: reading, writing and describing pictures";
    InstallQuietNotifyHook();
    BindPicture(m);
    BindInspect(m);

    m.def("format_for_extension", &EscGpFormatForExtension, py::arg("extension"), py::arg("uses") = 0u,
          "The IO procedure code for a file extension (0 when none lists it for those uses)");
    m.attr("EXTENSION_READ") = ESCGP_EXTENSION_READ;
    m.attr("EXTENSION_WRITE") = ESCGP_EXTENSION_WRITE;
    m.attr("FORMAT_BMP") = ESCGP_FORMAT_BMP;
    m.attr("FORMAT_JPEG") = ESCGP_FORMAT_JPEG;
    m.attr("FORMAT_GIF") = ESCGP_FORMAT_GIF;
    m.attr("FORMAT_SGI") = ESCGP_FORMAT_SGI;
    m.attr("FORMAT_KVX") = ESCGP_FORMAT_KVX;
    m.attr("FORMAT_PNG") = ESCGP_FORMAT_PNG;
    m.attr("DEFAULT_MAX_PIXELS") = kDefaultMaxPixels;

    m.def(
        "set_threads",
        [](uint32_t threads) {
            EscGpMmioSetCoderThreads(threads);
            if (omp_set_num_threads && threads != 0) omp_set_num_threads(static_cast<int>(threads));
        },
        py::arg("threads"),
        "Threads one write may use (JPEG and GIF bands, the quantiser); 0: one per core. Set 1 "
        "when several threads convert at once. The files written are the same either way.");
}
