// inspect(): what a picture file holds and how sound it is, as the dictionary `kvxtool info
// --json` prints for the file: the same description (apps/support/description.h) turned into
// the same JSON, read back by Python's json module, so that a script gets the same answer from
// either. tests/python/test_inspect.py compares the two.
#include <cstdint>
#include <string>

#include "apps/support/description.h"
#include "python/src/module.h"

namespace escgp_python {

void BindInspect(py::module_& m) {
    m.def(
        "inspect",
        // The path's bytes, as the file system has them (bytes from Python; str is taken as UTF-8).
        [](const std::string& path, uint64_t maxPixels) {
            std::string text;
            {
                py::gil_scoped_release release;
                const app_support::FileDescription description = app_support::Describe(path, maxPixels);
                text = app_support::ToJson(description).dump(-1, ' ', false,
                                                              nlohmann::ordered_json::error_handler_t::replace);
            }
            return py::module_::import("json").attr("loads")(text);
        },
        py::arg("path"), py::arg("max_pixels"));
}

}  // namespace escgp_python
