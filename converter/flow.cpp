// One conversion: banner, destination, load, decode, choose the format, write.
#include <sys/stat.h>

#include <string>

#include "converter/converter.h"
#include "converter/messages.h"
#include "escgp/decode.h"
#include "escgp/escgp.hpp"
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

}  // namespace

int RunConversion(int argc, char** argv, std::FILE* out) {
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
        return 3;
    }

    // Zero-filled, so every field that no step sets reaches the writer as 0.
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels =
        escgp::AdoptBuffer(EscGpDecodeKvxImage(file.get(), cbRead, &header));
    file.reset();  // the decoder keeps nothing of it
    if (!pixels) {
        Line(out, text::kCannotConvert);
        return 4;
    }

    const FOURCC format = SelectOutputFormat(destination.c_str());
    if (format == 0) {
        Line(out, text::kNotSupported);
        return 5;
    }
    if (EscGpWriteImageMmio(pixels.get(), &header, destination.c_str(), format) != 0) {
        Line(out, text::kCannotSave);
        return 6;
    }
    Line(out, text::kComplete);
    return 0;
}

}  // namespace kvxconv
