// One conversion: banner, destination, load, decode, choose the format, write.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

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

// The source as the decoder reads it, its bytes followed by the zero tail: a large file
// mapped, which spares copying it into fresh memory; a small one loaded whole, which costs
// less than making and removing a mapping (measured: 16 KiB load in a third of the time,
// 1 MiB about the same, 4 MiB map in half the time and less).
constexpr uint64_t kMapFrom = 1 << 20;

class Source {
public:
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    explicit Source(const char* path) {
        struct stat st {};
        if (::stat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kMapFrom)
            mapped_ = EscGpMapSourceFile(path, &size_);
        if (!mapped_) loaded_ = escgp::AdoptBuffer(LoadSourceFile(path, &size_));
    }
    ~Source() { Release(); }
    void Release() {
        EscGpUnmapSourceFile(mapped_, size_);
        mapped_ = nullptr;
        loaded_.reset();
    }
    const uint8_t* bytes() const { return mapped_ ? static_cast<const uint8_t*>(mapped_) : loaded_.get(); }
    uint32_t size() const { return size_; }

private:
    const void* mapped_ = nullptr;
    escgp::OwnedBuffer loaded_;
    uint32_t size_ = 0;
};

// Rows the expansion has finished, for the thread that writes them.
struct FinishedRows {
    std::atomic<uint32_t> rows{0};
    static void Report(void* context, uint32_t rows) {
        auto* self = static_cast<FinishedRows*>(context);
        self->rows.store(rows, std::memory_order_release);
        self->rows.notify_one();
    }
};

// Rows per report: about 256 KiB, so that the writes are few and the last one, which cannot
// overlap anything, is short.
uint32_t RowStep(uint64_t stride) {
    constexpr uint64_t kBytes = 256 << 10;
    return static_cast<uint32_t>(stride >= kBytes ? 1 : kBytes / stride);
}

// Has the system map the pages of [bytes, bytes + size) for writing without changing what
// they hold, so that the thread that fills them finds them in place. Where the call is not
// known (kernels before 5.14) the filling thread takes the faults itself, as it would anyway.
void MapForWriting(uint8_t* bytes, uint64_t size) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<uintptr_t>(bytes) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<uintptr_t>(bytes) + size;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)bytes;
    (void)size;
#endif
}

// Expands the stream into pixels on this thread while a second one writes the rows already
// finished to the open handle, top row first, each to its place in the file. The rows the
// expansion has passed are never written again, so reading them meanwhile is safe. False
// when a write failed (the rest of the picture is still expanded, then left).
//
// The expansion is the longer half and stays where the process already runs: a new thread
// often starts on the same processor and waits milliseconds to be moved, which the writer,
// waiting for rows anyway, can afford. The writer first has the picture's fresh pages mapped
// (clearing each is the system's work), ahead of the expansion, which would otherwise take
// every one of those faults itself.
bool ExpandWhileWriting(HMMIO handle, const Source& source, uint64_t streamOffset, uint8_t* pixels,
                        const MMIMAGEHEADER& header) {
    const auto width = static_cast<uint16_t>(header.bmiHeader.cx);
    const auto height = static_cast<uint16_t>(header.bmiHeader.cy);
    const uint64_t stride = EscGpRowStride(&header);
    const uint8_t* stream = source.bytes() + streamOffset;
    const uint64_t readable = uint64_t{source.size()} + ESCGP_LOAD_ZERO_TAIL - streamOffset;
    FinishedRows finished;
    bool ok = true;
    const auto write = [&] {
        uint32_t written = 0;
        while (ok && written < height) {
            const uint32_t rows = finished.rows.load(std::memory_order_acquire);
            if (rows == written) {
                finished.rows.wait(written, std::memory_order_acquire);
                continue;
            }
            ok = EscGpMmioWriteTopDown(handle, pixels + written * stride, rows - written) >= 0;
            written = rows;
        }
    };
    std::thread writer;
    try {
        writer = std::thread{[&] {
            MapForWriting(pixels, EscGpImageDataSize(&header));
            write();
        }};
    } catch (const std::system_error&) {
        // no second thread to be had: expand first, then write
    }
    EscGpExpandPixelStreamWatched(stream, readable, pixels, width, height, RowStep(stride), FinishedRows::Report,
                                  &finished);
    if (writer.joinable()) {
        writer.join();
    } else {
        write();
    }
    return ok;
}

// The decoded picture's bytes, in the order the handle's procedure takes them. A procedure
// that places rows gets them while the stream is still being expanded; any other gets the
// whole picture, bottom row first, once it is decoded. 0 when written, 4 when the rows could
// not be put bottom row first (no memory), 6 when the handle refused them.
int WritePixels(HMMIO handle, const Source& source, uint64_t streamOffset, uint8_t* pixels,
                const MMIMAGEHEADER& header) {
    if (EscGpMmioCanWriteTopDown(handle) != 0)
        return ExpandWhileWriting(handle, source, streamOffset, pixels, header) ? 0 : 6;
    EscGpExpandPixelStream(source.bytes() + streamOffset,
                           uint64_t{source.size()} + ESCGP_LOAD_ZERO_TAIL - streamOffset, pixels,
                           static_cast<uint16_t>(header.bmiHeader.cx), static_cast<uint16_t>(header.bmiHeader.cy));
    if (EscGpReorderRowsBottomUp(pixels, &header) != 0) return 4;
    const uint64_t count = EscGpImageDataSize(&header);
    return EscGpMmioWrite(handle, pixels, static_cast<int64_t>(count)) == static_cast<int64_t>(count) ? 0 : 6;
}

// Opens the destination as the writer of EscGpWriteImageMmio does; null when it cannot be
// created or the procedure refuses the header.
HMMIO OpenDestination(const std::string& destination, FOURCC format, const MMIMAGEHEADER& header) {
    MMIOINFO info;
    std::memset(&info, 0, sizeof info);
    info.fccIOProc = format;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    HMMIO handle = EscGpMmioOpen(destination.c_str(), &info, ESCGP_MMIO_OPEN_WRITE);
    if (!handle) return nullptr;
    // The two set-up messages the layer's writers get (a reply query and the mode); their
    // answers change nothing.
    constexpr uint16_t kMessageQueryReply = 0x0E28;
    constexpr uint16_t kMessageSetMode = 0x0E29;
    uint32_t reply = 0;
    EscGpMmioSendMessage(handle, kMessageQueryReply, reinterpret_cast<intptr_t>(&reply), 0);
    EscGpMmioSendMessage(handle, kMessageSetMode, 1, 0);
    int32_t headerBytes = 0;
    if (EscGpMmioSetHeader(handle, &header, static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH), &headerBytes, 0, 0) != 0) {
        EscGpMmioClose(handle, 0);  // keeps the procedure's reason
        return nullptr;
    }
    return handle;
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

    Source file{source};
    if (!file.bytes()) {
        Line(out, text::kCannotLoad);
        Reason(err, source, LoadProblem(source));
        return 3;
    }

    // Zero-filled, so every field that no step sets reaches the writer as 0.
    MMIMAGEHEADER header{};
    uint64_t streamOffset = 0;
    const escgp::OwnedBuffer pixels =
        escgp::AdoptBuffer(EscGpBeginKvxImage(file.bytes(), file.size(), &header, &streamOffset));
    const auto cannotConvert = [&] {
        Line(out, text::kCannotConvert);
        Reason(err, source, DecodeProblem(source));
        return 4;
    };
    if (!pixels) {
        file.Release();
        return cannotConvert();
    }

    const FOURCC format = SelectOutputFormat(destination.c_str());
    if (format == 0) {
        // The extension is judged once the picture is decoded, so a broken file is named
        // broken whatever the name.
        EscGpExpandPixelStream(file.bytes() + streamOffset,
                               uint64_t{file.size()} + ESCGP_LOAD_ZERO_TAIL - streamOffset, pixels.get(),
                               static_cast<uint16_t>(header.bmiHeader.cx), static_cast<uint16_t>(header.bmiHeader.cy));
        file.Release();
        if (EscGpReorderRowsBottomUp(pixels.get(), &header) != 0) return cannotConvert();
        Line(out, text::kNotSupported);
        char extension[260];
        SplitPath(destination.c_str(), nullptr, nullptr, nullptr, extension);
        Reason(err, destination,
               (std::strlen(extension) < 2 ? std::string{"the name has no extension"}
                                           : "the extension " + std::string{extension} + " names no format kvxconv writes") +
                   " (" + ExtensionList() + ")");
        return 5;
    }
    const auto cannotSave = [&] {
        const std::string why = EscGpMmioLastError();
        Line(out, text::kCannotSave);
        Reason(err, destination, why.empty() ? "the file cannot be written" : why);
        return 6;
    };
    // The destination is opened before the stream is expanded, so that a procedure that
    // places rows can take them as they are finished; until the close it is a file without
    // a name, and it appears only once complete.
    HMMIO handle = OpenDestination(destination, format, header);
    if (!handle) return cannotSave();
    const int written = WritePixels(handle, file, streamOffset, pixels.get(), header);
    file.Release();
    if (written != 0) {
        EscGpMmioClose(handle, 0);  // leaves no file
        return written == 4 ? cannotConvert() : cannotSave();
    }
    if (EscGpMmioClose(handle, 0) != 0) return cannotSave();
    Line(out, text::kComplete);
    return 0;
}

}  // namespace kvxconv
