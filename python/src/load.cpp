// Loading pictures with a reason for every failure, and turning failures into the package's
// Python exceptions.
#include <cerrno>
#include <utility>

#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "python/src/module.h"

namespace escgp_python {
namespace {

// Holds the last message the library sent on this thread during a load. QuietNotify sets it, while
// LoadPicture clears it before the load and again after a failure, so one file's message is not
// taken for another's. Being thread_local, it keeps loads that run side by side without the GIL
// from mixing their messages.
thread_local std::string tNotice;

void QuietNotify(const EscGpNotice* notice, void*) {
    // Beeps report a failed close of a file that was read completely; nothing to tell.
    if (notice->ulKind == ESCGP_NOTICE_MESSAGE && notice->pszText) tNotice = notice->pszText;
}

// The three kinds with a class of their own in the package are the ones that reach the default
// branch of Raise. A new kind needs a name here or a case there, since the null pointer returned
// for the rest cannot be looked up as an attribute.
const char* ExceptionName(Failure::Kind kind) {
    switch (kind) {
        case Failure::Kind::kFormat: return "FormatError";
        case Failure::Kind::kTooLarge: return "TooLargeError";
        case Failure::Kind::kWrite: return "WriteError";
        default: return nullptr;
    }
}

}  // namespace

void Raise(const Failure& failure, const std::string& file) {
    py::object type;  // what is called to make the exception
    py::object value;
    switch (failure.kind) {
        case Failure::Kind::kMissing:
        case Failure::Kind::kFolder:
        case Failure::Kind::kUnreadable: {
            // OSError(errno, text, filename) becomes FileNotFoundError, IsADirectoryError,
            // PermissionError by the number, as the built-in open() raises them.
            type = py::reinterpret_borrow<py::object>(PyExc_OSError);
            value = type(failure.error, failure.reason, file);
            break;
        }
        case Failure::Kind::kMemory:
            type = py::reinterpret_borrow<py::object>(PyExc_MemoryError);
            value = type(file + ": " + failure.reason);
            break;
        case Failure::Kind::kValue:
        case Failure::Kind::kNone:
            type = py::reinterpret_borrow<py::object>(PyExc_ValueError);
            value = type(failure.reason);
            break;
        default:
            type = py::module_::import("escgp._errors").attr(ExceptionName(failure.kind));
            value = type(failure.reason, file);
            break;
    }
    // OSError(...) may make a subclass; the error is set with the type actually made.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    // error_already_set picks up the error just set, and pybind11 hands it back to Python when the
    // exception leaves the bound call.
    throw py::error_already_set();
}

// The errno value picks the kind: ENOENT gives kMissing, EISDIR gives kFolder, and others, such as
// EACCES, give kUnreadable. The number is kept because Raise passes it to OSError.
Failure FileProblem(const std::string& path) {
    int error = 0;
    std::string problem = app_support::FileProblem(path, &error);
    if (problem.empty()) return {};
    const Failure::Kind kind = error == ENOENT   ? Failure::Kind::kMissing
                               : error == EISDIR ? Failure::Kind::kFolder
                                                 : Failure::Kind::kUnreadable;
    return {kind, std::move(problem), error};
}

std::optional<Picture> LoadPicture(const std::string& path, uint64_t maxPixels, Failure* failure) {
    // Checking the file first separates the OSError kinds from failures of the contents: whatever
    // fails below is reported as kFormat or kTooLarge.
    if (Failure problem = FileProblem(path)) {
        *failure = std::move(problem);
        return std::nullopt;
    }
    tNotice.clear();
    Picture picture;
    picture.pixels = escgp::AdoptBuffer(EscGpLoadImageFileLimited(path.c_str(), &picture.header, maxPixels));
    if (picture.pixels) return picture;
    const std::string layer = EscGpMmioLastError();
    // A notice counts before the layer's own text. The limit is recognised by the words of that
    // text, so if the wording changed, TooLargeError would turn into FormatError.
    if (!tNotice.empty())
        *failure = {Failure::Kind::kFormat, "not a picture in any format escgp reads"};
    else if (layer.find("larger than allowed") != std::string::npos)
        *failure = {Failure::Kind::kTooLarge, layer + " (max_pixels " + std::to_string(maxPixels) + ")"};
    else
        *failure = {Failure::Kind::kFormat, layer.empty() ? "cannot be decoded" : layer};
    tNotice.clear();
    return std::nullopt;
}

std::optional<Picture> NewPicture(uint32_t width, uint32_t height, uint16_t bits, Failure* failure) {
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
        *failure = {Failure::Kind::kValue, "pictures are 1 to 65535 pixels wide and high, not " +
                                               std::to_string(width) + " x " + std::to_string(height)};
        return std::nullopt;
    }
    app_support::Error error;
    auto picture = app_support::NewPicture(width, height, bits, &error);
    if (!picture) *failure = {Failure::Kind::kMemory, error.text};
    return picture;
}

void InstallQuietNotifyHook() { EscGpSetNotifyHook(QuietNotify, nullptr); }

}  // namespace escgp_python
