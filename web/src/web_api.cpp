// The calls the page's worker makes into the library. One picture at a time is held here:
// the worker loads a file (or a picture the browser decoded), reads its description and its
// pixels as RGBA, and asks for conversions. Files travel through the in-memory file system
// under /pictures, so every picture goes through the same layer calls as kvxconv's.
//
// Every call returns plain numbers and pointers into the module's memory; strings are
// NUL-terminated UTF-8 that stay valid until the next call of the same kind.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "escgp/escgp.hpp"
#include "escgp/formats.h"
#include "escgp/image.h"
#include "escgp/image_input.h"
#include "escgp/kvx_describe.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "quantize.h"

namespace {

// 16384 x 16384: the largest picture the page takes, as kvxtool does by default. The layer
// refuses a larger one from its header, before any pixel memory is taken.
constexpr uint64_t kMaxPixels = uint64_t{16384} * 16384;
constexpr uint32_t kMaxSide = 65535;  // the image form's sides are 16-bit

constexpr const char* kFolder = "/pictures";
constexpr const char* kInputPath = "/pictures/input";
constexpr const char* kOutputPath = "/pictures/output";

struct Picture {
    MMIMAGEHEADER header{};
    escgp::OwnedBuffer pixels;
};

Picture gPicture;
std::vector<uint8_t> gRgba;         // gPicture's pixels, top row first, 4 bytes each
std::vector<uint8_t> gOutput;       // the last conversion's file
std::string gReason;                // why the last call failed
std::string gDescription;           // JSON: what the last loaded file is
std::string gNotice;                // the last message the library gave while loading
double gDecodeMs = 0;               // the library's load of the last file, in milliseconds

void KeepNotice(const EscGpNotice* notice, void*) {
    if (notice->ulKind == ESCGP_NOTICE_MESSAGE && notice->pszText) gNotice = notice->pszText;
}

bool SaveBytes(const char* path, const uint8_t* bytes, uint32_t size) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const bool written = size == 0 || std::fwrite(bytes, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

bool LoadBytes(const char* path, std::vector<uint8_t>* bytes) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    bytes->clear();
    uint8_t block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes->insert(bytes->end(), block, block + got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

void AppendJsonString(std::string& out, const char* text) {
    out += '"';
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void AppendField(std::string& out, const char* name, uint64_t value) {
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
    out += ',';
}

void AppendKvxDescription(std::string& out, const uint8_t* bytes, uint32_t size) {
    EscGpKvxDescription* raw = nullptr;
    if (EscGpDescribeKvx(bytes, size, &raw) != ESCGP_KVX_DESCRIBED || !raw) return;
    const std::unique_ptr<EscGpKvxDescription, decltype(&EscGpReleaseKvxDescription)> d{
        raw, &EscGpReleaseKvxDescription};
    out += "\"kvx\":{\"form\":";
    AppendJsonString(out, d->form);
    out += ',';
    AppendField(out, "fileSize", d->fileSize);
    AppendField(out, "riffSize", d->riffSize);
    AppendField(out, "hasBitmap", d->hasBitmap);
    AppendField(out, "width", d->width);
    AppendField(out, "height", d->height);
    AppendField(out, "streamOffset", d->streamOffset);
    AppendField(out, "streamLength", d->streamLength);
    AppendField(out, "streamEnded", d->streamEnded);
    AppendField(out, "bytesExpected", d->bytesExpected);
    AppendField(out, "bytesProduced", d->bytesProduced);
    AppendField(out, "problemCount", d->problemCount);
    out += "\"chunks\":[";
    for (uint32_t i = 0; i < d->chunkCount; ++i) {
        if (i) out += ',';
        out += "{\"tag\":";
        AppendJsonString(out, d->chunks[i].tagText);
        out += ",\"offset\":" + std::to_string(d->chunks[i].offset) +
               ",\"length\":" + std::to_string(d->chunks[i].length) + '}';
    }
    out += "],\"findings\":[";
    for (uint32_t i = 0; i < d->findingCount; ++i) {
        if (i) out += ',';
        out += "{\"problem\":";
        out += d->findings[i].severity == ESCGP_KVX_PROBLEM ? "true" : "false";
        out += ",\"kind\":" + std::to_string(d->findings[i].kind) + ",\"text\":";
        AppendJsonString(out, d->findings[i].text ? d->findings[i].text : "");
        out += '}';
    }
    out += "]},";
}

void AppendPicture(std::string& out, const MMIMAGEHEADER& header) {
    const BITMAPINFOHEADER2& h = header.bmiHeader;
    out += "\"picture\":{";
    AppendField(out, "width", h.cx);
    AppendField(out, "height", h.cy);
    AppendField(out, "bits", h.cBitCount);
    out += "\"palette\":[";
    if (h.cBitCount == 8) {
        for (int i = 0; i < 256; ++i) {
            const RGB2& c = header.bmiColors[i];
            if (i) out += ',';
            out += std::to_string(uint32_t{c.bRed} << 16 | uint32_t{c.bGreen} << 8 | c.bBlue);
        }
    }
    out += "]},";
}

void CloseJson(std::string& out) {
    if (!out.empty() && out.back() == ',') out.pop_back();
    out += '}';
}

// Fills gRgba from gPicture: 8-bit palettised or 24-bit (blue, green, red) rows, bottom
// row first, each padded as the header says.
bool MakeRgba() {
    const MMIMAGEHEADER& header = gPicture.header;
    const uint32_t width = header.bmiHeader.cx, height = header.bmiHeader.cy;
    const uint16_t bits = header.bmiHeader.cBitCount;
    if (bits != 8 && bits != 24) {
        gReason = "pictures of " + std::to_string(bits) + " bits per pixel are not shown";
        return false;
    }
    // At most 16384 x 16384 pixels reach this point, so the RGBA size (1 GiB at most) fits
    // in a 32-bit size_t.
    const uint64_t rgbaSize = uint64_t{width} * height * 4;
    if (rgbaSize > SIZE_MAX) {
        gReason = "the picture is too large to show";
        return false;
    }
    try {
        gRgba.assign(static_cast<size_t>(rgbaSize), 255);  // opaque: alpha stays 255
    } catch (const std::bad_alloc&) {
        gRgba.clear();
        gRgba.shrink_to_fit();
        gReason = "not enough memory to show a picture of " + std::to_string(width) + " x " +
                  std::to_string(height) + " pixels";
        return false;
    }
    // Each palette entry as the 4 bytes it becomes, so that a pixel is one 4-byte copy.
    uint8_t colours[256][4];
    for (int i = 0; i < 256; ++i) {
        colours[i][0] = header.bmiColors[i].bRed;
        colours[i][1] = header.bmiColors[i].bGreen;
        colours[i][2] = header.bmiColors[i].bBlue;
        colours[i][3] = 255;
    }
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = gPicture.pixels.get() + stride * (height - 1 - y);
        uint8_t* dst = gRgba.data() + uint64_t{width} * 4 * y;
        if (bits == 8) {
            for (uint32_t x = 0; x < width; ++x, dst += 4) std::memcpy(dst, colours[src[x]], 4);
        } else {
            for (uint32_t x = 0; x < width; ++x, dst += 4, src += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        }
    }
    return true;
}

void Forget() {
    gPicture.pixels.reset();
    gPicture.header = MMIMAGEHEADER{};
    gRgba.clear();
    gRgba.shrink_to_fit();
}

// An 8-bit palettised picture of the width x height RGBA pixels in rgba (top row first):
// their own colours when there are at most 256, else a median-cut palette. Throws
// std::bad_alloc when the memory cannot be had.
Picture Palettised(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
    std::vector<escgp::web::Rgb> rgb;
    rgb.reserve(rgba.size() / 4);
    for (size_t i = 0; i < rgba.size(); i += 4) rgb.push_back({rgba[i], rgba[i + 1], rgba[i + 2]});
    const escgp::web::Quantized q = escgp::web::Quantize(rgb, 256);

    Picture picture;
    picture.pixels = escgp::AdoptBuffer(EscGpAllocateImage(
        &picture.header, static_cast<uint16_t>(width), static_cast<uint16_t>(height), 8));
    if (!picture.pixels) throw std::bad_alloc{};
    for (size_t i = 0; i < q.palette.size(); ++i) {
        picture.header.bmiColors[i].bRed = q.palette[i].r;
        picture.header.bmiColors[i].bGreen = q.palette[i].g;
        picture.header.bmiColors[i].bBlue = q.palette[i].b;
    }
    const uint64_t stride = EscGpRowStride(&picture.header);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(picture.pixels.get() + stride * (height - 1 - y),
                    q.indices.data() + uint64_t{width} * y, width);
    return picture;
}

}  // namespace

// Runs a call of the page's on a fresh reason; memory running out anywhere in it (the JSON
// text, the description, a conversion) becomes that reason instead of an exception
// leaving the module.
template <typename Call>
uint32_t Guarded(Call call) {
    try {
        return call();
    } catch (const std::exception&) {
        Forget();
        gOutput.clear();
        gDescription = "{}";
        gReason = "not enough memory for this picture";
        return 0;
    }
}

extern "C" {

EMSCRIPTEN_KEEPALIVE void WebStart() {
    // The in-memory file system starts with a umask of 0777, which would leave every file
    // the library writes unreadable to it; give it the usual one.
    ::umask(022);
    ::mkdir(kFolder, 0700);
    EscGpSetNotifyHook(KeepNotice, nullptr);
    // The page's module runs without threads: every coder works on the caller's.
    EscGpMmioSetCoderThreads(1);
}

}  // extern "C"

namespace {

// Loads the size bytes at bytes as a picture file: 1 when it could be shown (WebRgba), 0
// when not (WebReason says why). WebDescription tells what the file is in either case.
uint32_t WebLoadUnguarded(const uint8_t* bytes, uint32_t size) {
    Forget();
    gReason.clear();
    gNotice.clear();
    gDescription = "{";
    const bool saved = SaveBytes(kInputPath, bytes, size);

    MMFORMATINFO format{};
    FOURCC storage = 0;
    if (saved && EscGpMmioIdentifyFile(kInputPath, nullptr, &format, &storage, 0, 0) == 0) {
        gDescription += "\"format\":";
        AppendJsonString(gDescription, format.szFormatName);
        gDescription += ',';
    }
    if (format.fccIOProc == ESCGP_FORMAT_KVX) AppendKvxDescription(gDescription, bytes, size);

    bool shown = false;
    if (!saved) {
        gReason = "not enough memory to hold the file";
    } else {
        const double start = emscripten_get_now();
        gPicture.pixels = escgp::AdoptBuffer(
            EscGpLoadImageFileLimited(kInputPath, &gPicture.header, kMaxPixels));
        gDecodeMs = emscripten_get_now() - start;
        if (!gPicture.pixels) {
            const std::string layer = EscGpMmioLastError();
            if (!gNotice.empty())
                gReason = "not a picture in a format this page reads (KVX, KVZ, BMP, SGI)";
            else if (layer.find("larger than allowed") != std::string::npos)
                gReason = layer + " (the page takes at most 16384 x 16384 pixels)";
            else if (!layer.empty())
                gReason = layer;
            else
                gReason = "the file cannot be decoded";
            gPicture.header = MMIMAGEHEADER{};
        } else {
            AppendPicture(gDescription, gPicture.header);
            shown = MakeRgba();
        }
    }
    std::remove(kInputPath);
    if (!shown) Forget();
    CloseJson(gDescription);
    return shown ? 1 : 0;
}

// Takes a picture the browser decoded: width x height pixels, 4 bytes each (red, green,
// blue, alpha), top row first. Transparent parts are laid over white; a picture of more
// than 256 colours is quantised. 1 when it is now the current picture, else 0 (WebReason).
uint32_t WebFromRgbaUnguarded(const uint8_t* rgba, uint32_t width, uint32_t height) {
    Forget();
    gReason.clear();
    gDescription = "{\"format\":\"decoded by the browser\",";
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        uint64_t{width} * height > kMaxPixels) {
        gReason = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is outside what the page takes (1 to 65535 on a side, at most "
                  "16384 x 16384 pixels)";
        CloseJson(gDescription);
        return 0;
    }
    // At most 16384 x 16384 pixels: the RGBA size (1 GiB at most) fits in a 32-bit size_t.
    const size_t count = static_cast<size_t>(uint64_t{width} * height);
    try {
        std::vector<uint8_t> flat(count * 4);
        for (size_t i = 0; i < count * 4; i += 4) {
            const uint32_t a = rgba[i + 3];
            for (size_t ch = 0; ch < 3; ++ch)
                flat[i + ch] = static_cast<uint8_t>((rgba[i + ch] * a + 255 * (255 - a) + 127) / 255);
            flat[i + 3] = 255;
        }
        gPicture = Palettised(flat, width, height);
    } catch (const std::bad_alloc&) {
        Forget();
        gReason = "not enough memory for a picture of " + std::to_string(width) + " x " +
                  std::to_string(height) + " pixels";
        CloseJson(gDescription);
        return 0;
    }
    AppendPicture(gDescription, gPicture.header);
    CloseJson(gDescription);
    if (!MakeRgba()) {
        Forget();
        return 0;
    }
    return 1;
}

// Writes the current picture as a file of format (ESCGP_FORMAT_BMP or ESCGP_FORMAT_KVX; for
// KVX, optimal 1 asks for the optimal parse; a 24-bit picture is quantised for it). 1 with
// the file in WebOutput, else 0 (WebReason).
uint32_t WebConvertUnguarded(uint32_t format, uint32_t optimal) {
    gOutput.clear();
    gOutput.shrink_to_fit();
    gReason.clear();
    if (!gPicture.pixels) {
        gReason = "no picture is open";
        return 0;
    }
    // KVX holds 8-bit pictures only: a 24-bit one is written from a palettised copy.
    Picture copy;
    const Picture* source = &gPicture;
    if (format == ESCGP_FORMAT_KVX && gPicture.header.bmiHeader.cBitCount != 8) {
        try {
            copy = Palettised(gRgba, gPicture.header.bmiHeader.cx, gPicture.header.bmiHeader.cy);
        } catch (const std::bad_alloc&) {
            gReason = "not enough memory to reduce the picture's colours";
            return 0;
        }
        source = &copy;
    }
    const uint32_t options[4] = {optimal ? ESCGP_MMIO_KVX_OPTIMAL : 0u, 0, 0, 0};
    if (EscGpWriteImageMmioOptions(source->pixels.get(), &source->header, kOutputPath,
                                   static_cast<FOURCC>(format), options) != 0) {
        const std::string layer = EscGpMmioLastError();
        gReason = layer.empty() ? "the file could not be written" : layer;
        return 0;
    }
    const bool read = LoadBytes(kOutputPath, &gOutput);
    std::remove(kOutputPath);
    if (!read) {
        gReason = std::string{"the written file could not be read back: "} + std::strerror(errno);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

// The three calls above, each behind Guarded.
EMSCRIPTEN_KEEPALIVE uint32_t WebLoad(const uint8_t* bytes, uint32_t size) {
    return Guarded([&] { return WebLoadUnguarded(bytes, size); });
}
EMSCRIPTEN_KEEPALIVE uint32_t WebFromRgba(const uint8_t* rgba, uint32_t width, uint32_t height) {
    return Guarded([&] { return WebFromRgbaUnguarded(rgba, width, height); });
}
EMSCRIPTEN_KEEPALIVE uint32_t WebConvert(uint32_t format, uint32_t optimal) {
    return Guarded([&] { return WebConvertUnguarded(format, optimal); });
}

EMSCRIPTEN_KEEPALIVE const char* WebReason() { return gReason.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* WebDescription() { return gDescription.c_str(); }
// How long the library took to load the last file WebLoad took (the same call that native
// programs make), in milliseconds.
EMSCRIPTEN_KEEPALIVE double WebDecodeMs() { return gDecodeMs; }
EMSCRIPTEN_KEEPALIVE uint32_t WebWidth() { return gPicture.header.bmiHeader.cx; }
EMSCRIPTEN_KEEPALIVE uint32_t WebHeight() { return gPicture.header.bmiHeader.cy; }
EMSCRIPTEN_KEEPALIVE const uint8_t* WebRgba() { return gRgba.data(); }
EMSCRIPTEN_KEEPALIVE const uint8_t* WebOutput() { return gOutput.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t WebOutputSize() { return static_cast<uint32_t>(gOutput.size()); }
EMSCRIPTEN_KEEPALIVE uint32_t WebFormatBmp() { return ESCGP_FORMAT_BMP; }
EMSCRIPTEN_KEEPALIVE uint32_t WebFormatKvx() { return ESCGP_FORMAT_KVX; }

}  // extern "C"
