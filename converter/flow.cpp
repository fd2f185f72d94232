// One conversion: banner, destination, load, decode, choose the format, write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "converter/converter.h"
#include "converter/messages.h"
#include "escgp/decode.h"
#include "escgp/escgp.hpp"
#include "escgp/formats.h"
#include "escgp/kvx_describe.h"
#include "escgp/mmio.h"
#include "escgp/output.h"

namespace kvxconv {

namespace text {
const char* LimitedVersionText() { return "Limited Morvane Version 1.50"; }
const char* LimitedMultimediaVersionText() { return "Limited Multimedia Morvane Version 1.25"; }
}  // namespace text

namespace {

void Line(std::FILE* out, const char* s) {
    std::fputs(s, out);
    std::fputc('\n', out);
}

// Both separators end a directory name on the command line.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A path that does not exist, or cannot be queried, is no directory.
bool IsExistingDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The destination: the argument as given (one trailing separator removed), or the source's
// file name with ".BMP", in the current directory or in the directory the argument names.
std::string Destination(const char* source, const char* argument) {
    char fileName[260];
    SplitPath(source, nullptr, nullptr, fileName, nullptr);

    std::string composed;
    if (argument) {
        std::string given{argument};
        if (!given.empty() && IsSeparator(given.back())) given.pop_back();
        if (!IsExistingDirectory(given)) return given;
        composed = given + "/";
    }
    return composed + fileName + ".BMP";
}

// The reason line on standard error that follows an error line: "kvxconv: FILE: reason".
void Reason(std::FILE* err, const std::string& file, const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(err, "kvxconv: %s: %s\n", file.c_str(), reason.c_str());
    std::fflush(err);
}

// Why the source could not be loaded, in the system's words.
std::string LoadProblem(const char* source) {
    struct stat st {};
    if (::stat(source, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "the file is too large to load";
}

// Why the decoder refused the source: the first problem its description names.
std::string DecodeProblem(const char* source) {
    uint32_t cbRead = 0;
    const escgp::OwnedBuffer file = escgp::AdoptBuffer(LoadSourceFile(source, &cbRead));
    EscGpKvxDescription* description = nullptr;
    const uint32_t status = file ? EscGpDescribeKvx(file.get(), cbRead, &description) : ESCGP_KVX_NO_MEMORY;
    if (status == ESCGP_KVX_NOT_KVX) return "not a KVX or KVZ file (no RIFF container with a KVX or KVZ form)";
    if (status != ESCGP_KVX_DESCRIBED) return "the file is broken";
    std::string reason = "the file is broken";
    for (uint32_t i = 0; i < description->findingCount; ++i)
        if (description->findings[i].severity == ESCGP_KVX_PROBLEM) {
            reason = description->findings[i].text;
            break;
        }
    EscGpReleaseKvxDescription(description);
    return reason;
}

std::string ExtensionList() {
    std::string list;
    for (const char* e : {".BMP", ".JPG", ".JPEG", ".GIF", ".RGB", ".CGD", ".CGX", ".BLK", ".KVX", ".KVZ"})
        list += list.empty() ? e : std::string{" "} + e;
    return list;
}

bool Exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

void Help(std::FILE* out) {
    std::fprintf(out,
        "Usage: kvxconv SOURCE [DEST]\n"
        "Converts a KVX or KVZ picture to the format DEST's extension names.\n"
        "\n"
        "DEST is a file or an existing folder; without it the picture goes to the current\n"
        "folder as NAME.BMP. Extensions: %s.\n"
        "\n"
        "Exit codes: 0 written, 1 no source given, 3 the source cannot be loaded, 4 the source\n"
        "is broken, 5 DEST's extension names no format, 6 the file could not be written.\n"
        "After an error line on standard output, standard error tells the reason.\n"
        "\n"
        "Examples:\n"
        "  kvxconv SAMPLE.KVX\n"
        "  kvxconv SAMPLE.KVX PUTOUT.JPG\n",
        ExtensionList().c_str());
}

}  // namespace

int RunConversion(int argc, char** argv, std::FILE* out, std::FILE* err) {
    // Only as the one argument, and only when no file has that name: such a file is a source.
    if (argc == 2 && !Exists(argv[1])) {
        if (std::strcmp(argv[1], "--help") == 0) {
            Help(out);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::fprintf(out, "kvxconv %s\n", KVXCONV_VERSION);
            return 0;
        }
    }
    Line(out, text::kBanner1);
    Line(out, text::kBanner2);
    Line(out, "");
    if (argc < 2) {
        Line(out, text::kWebLine);
        Line(out, text::kMailLine);
        Line(out, text::LimitedVersionText());
        Line(out, text::LimitedMultimediaVersionText());
        Line(out, text::kUsage);
        Line(out, text::kExample);
        return 1;
    }

    const char* source = argv[1];
    const std::string destination = Destination(source, argc >= 3 ? argv[2] : nullptr);
    std::fprintf(out, "From: %s\n", source);
    std::fprintf(out, "To:   %s\n", destination.c_str());

    uint32_t cbRead = 0;
    escgp::OwnedBuffer file = escgp::AdoptBuffer(LoadSourceFile(source, &cbRead));
    if (!file) {
        Line(out, text::kCannotLoad);
        Reason(err, source, LoadProblem(source));
        return 3;
    }

    // Zero-filled, so every field that no step sets reaches the writer as 0.
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels =
        escgp::AdoptBuffer(EscGpDecodeKvxImage(file.get(), cbRead, &header));
    file.reset();  // the decoder keeps nothing of it
    if (!pixels) {
        Line(out, text::kCannotConvert);
        Reason(err, source, DecodeProblem(source));
        return 4;
    }

    const FOURCC format = SelectOutputFormat(destination.c_str());
    if (format == 0) {
        Line(out, text::kNotSupported);
        char extension[260];
        SplitPath(destination.c_str(), nullptr, nullptr, nullptr, extension);
        Reason(err, destination,
               (std::strlen(extension) < 2 ? std::string{"the name has no extension"}
                                           : "the extension " + std::string{extension} + " names no format kvxconv writes") +
                   " (" + ExtensionList() + ")");
        return 5;
    }
    if (EscGpWriteImageMmio(pixels.get(), &header, destination.c_str(), format) != 0) {
        const std::string why = EscGpMmioLastError();
        Line(out, text::kCannotSave);
        Reason(err, destination, why.empty() ? "the file cannot be written" : why);
        return 6;
    }
    Line(out, text::kComplete);
    return 0;
}

}  // namespace kvxconv
