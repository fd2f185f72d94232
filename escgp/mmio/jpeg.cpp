// "JPEG": JPEG files through libjpeg-turbo.
//
// Writing: baseline JPEG (sequential, Huffman-coded, 8-bit tables) at quality 90 unless the
// open asks for another, with every component at full resolution: the pictures here are
// palettised, with sharp edges between colours, and halving the chroma would smear every
// one of them. Palettised pixels (1, 4 and 8 bits) are looked up in the palette, converted
// once to the file's colour space.
// Reading: every JPEG the library decodes; greyscale comes out as 8 bits with a grey
// palette, everything else (YCbCr, RGB, CMYK, YCCK) as 24-bit blue-green-red.
//
// libjpeg reports errors by calling error_exit, which must not return. Ours jumps back to
// the setjmp in the member function that started the library call. Such a function owns no
// C++ object with a destructor (only plain values and members of the object it belongs
// to), and no C++ frame lies between it and libjpeg's frames, so the jump skips no cleanup.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// After jpeglib.h, whose configuration decides which messages (arithmetic coding's) exist.
#include <jerror.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ESCGP_JPEG_AVX2 1
#include <immintrin.h>
#endif

#include "internal/coder_threads.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

constexpr int kDefaultQuality = 90;
// The library's own limit on either dimension of a picture it encodes.
constexpr uint32_t kMaxEncodeDimension = JPEG_MAX_DIMENSION;
// The image form holds at most 65535 x 65535 pixels.
constexpr uint32_t kMaxDecodeDimension = 65535;
// Every scan of a progressive file walks the whole picture, so a small file of many tiny
// scans would take hours to decode. Real encoders write about ten.
constexpr int kMaxScans = 1000;
// Rows handed to the library per call: fewer calls, and room for its row groups.
constexpr int kRowsPerCall = 16;

// Error handling shared by reading and writing; the library's error manager comes first so
// that the pointer it hands back can be turned into ours.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    long warnings;
    // Reading: the first warning that means data is missing or damaged (0: none), the rows
    // delivered before it and whether the rows had started; the first other warning.
    int damage;
    JDIMENSION damageRow;
    bool damageWhileScanning;
    int damageScan;
    char damageText[JMSG_LENGTH_MAX];
    char noteText[JMSG_LENGTH_MAX];
    bool scanning;      // the output rows have started
    bool stopAtDamage;  // the caller refuses a picture with missing or damaged data
};
static_assert(offsetof(ErrorManager, pub) == 0);

[[noreturn]] void ExitWithError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings that mean pixels did not come from the file: its data ends early (the library
// then fills the rest with flat grey) or is damaged (the library skips ahead).
bool IsDamage(int code) {
#if JPEG_LIB_VERSION >= 70 || defined(D_ARITH_CODING_SUPPORTED)
    if (code == JWRN_ARITH_BAD_CODE) return true;
#endif
    return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC ||
           code == JWRN_HUFF_BAD_CODE;
}

// Warnings (corrupt data that the library works around) are counted and kept for the
// reader's report, never printed: a picture that decodes is delivered as the library
// decoded it, unless the caller refuses one whose data is missing or damaged.
void CountMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    ++err->warnings;
    if (!cinfo->is_decompressor) return;
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const int code = cinfo->err->msg_code;
    if (!IsDamage(code)) {
        if (err->noteText[0] == '\0') (*cinfo->err->format_message)(cinfo, err->noteText);
        return;
    }
    if (err->damage == 0) {
        err->damage = code;
        err->damageRow = d->output_scanline;
        err->damageWhileScanning = err->scanning;
        err->damageScan = d->input_scan_number;
        (*cinfo->err->format_message)(cinfo, err->damageText);
    }
    if (err->stopAtDamage) {
        std::snprintf(err->message, sizeof err->message, "%s", err->damageText);
        std::longjmp(err->jump, 1);
    }
}

void UseErrorManager(ErrorManager& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = ExitWithError;
    err.pub.emit_message = CountMessage;
    err.message[0] = '\0';
    err.warnings = 0;
    err.damage = 0;
    err.damageText[0] = '\0';
    err.noteText[0] = '\0';
    err.scanning = false;
    err.stopAtDamage = false;
}

[[noreturn]] void FailWith(j_common_ptr cinfo, const char* text) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "%s", text);
    std::longjmp(err->jump, 1);
}

bool IdentifyJpeg(std::span<const uint8_t> head) {
    // Start of image, then the first marker of any header.
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// ---------------------------------------------------------------------------------------
// Reading

// Stops a progressive file whose scans would never end.
void LimitScans(j_common_ptr cinfo) {
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
        FailWith(cinfo, "too many scans");
}

enum class Output { kGrey, kColour, kCmyk };

class JpegReader final : public ImageReader {
public:
    explicit JpegReader(std::span<const uint8_t> file) : file_(file) {
        UseErrorManager(err_);
        cinfo_.err = &err_.pub;
        progress_.progress_monitor = LimitScans;
    }
    ~JpegReader() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    bool ReadHeader(MMIMAGEHEADER* header) override {
        if (headerRead_) return false;  // once per reader
        headerRead_ = true;
        if (!ParseHeader()) {
            SetLastError(std::string{"JPEG: "} + err_.message);
            return false;
        }
        const uint16_t bits = output_ == Output::kGrey ? 8 : 24;
        const uint32_t width = cinfo_.image_width, height = cinfo_.image_height;
        if (width == 0 || height == 0 || width > kMaxDecodeDimension ||
            height > kMaxDecodeDimension || !DescribePicture(header, width, height, bits)) {
            SetLastError("JPEG: the picture's size is outside what the image form holds");
            return false;
        }
        if (output_ == Output::kGrey) SetGreyRamp(header);
        stride_ = EscGpRowStride(header);
        size_ = EscGpImageDataSize(header);
        outWidth_ = width;
        outHeight_ = height;
        headerGood_ = true;
        return true;
    }

    // The library decodes at 1/2, 1/4 and 1/8 of the size from the coefficients alone,
    // which costs a fraction of the full decode's time and memory.
    bool Reduce(uint32_t minSide, MMIMAGEHEADER* header) override {
        if (!headerGood_ || pixelsRead_ || minSide == 0) return false;
        const uint32_t longer = std::max(cinfo_.image_width, cinfo_.image_height);
        unsigned denominator = 1;
        while (denominator < 8 && (longer + 2 * denominator - 1) / (2 * denominator) >= minSide) denominator *= 2;
        if (denominator == 1 || !Scale(denominator)) return false;
        const uint16_t bits = output_ == Output::kGrey ? 8 : 24;
        MMIMAGEHEADER reduced = *header;
        if (!DescribePicture(&reduced, cinfo_.output_width, cinfo_.output_height, bits)) {
            cinfo_.scale_denom = 1;
            return false;
        }
        *header = reduced;
        stride_ = EscGpRowStride(header);
        size_ = EscGpImageDataSize(header);
        outWidth_ = cinfo_.output_width;
        outHeight_ = cinfo_.output_height;
        return true;
    }

    bool Scale(unsigned denominator) {
        if (setjmp(err_.jump)) return false;
        cinfo_.scale_num = 1;
        cinfo_.scale_denom = denominator;
        jpeg_calc_output_dimensions(&cinfo_);
        return true;
    }

    // A file of several scans (progressive, say) keeps every coefficient of the picture:
    // two bytes for each of the 64 in every block of every component. Single-scan files
    // decode a row of blocks at a time.
    uint64_t WorkingMemory() const override {
        if (!headerGood_) return 0;
        uint64_t bytes = uint64_t{outWidth_} * 4 * kRowsPerCall * 4;  // row groups and colour conversion
        if (multipleScans_)
            for (int c = 0; c < cinfo_.num_components; ++c)
                bytes += uint64_t{cinfo_.comp_info[c].width_in_blocks} * cinfo_.comp_info[c].height_in_blocks * 128;
        return bytes;
    }

    // libjpeg's memory manager refuses its large arrays beyond this ("backing store").
    void LimitWorkingMemory(uint64_t bytes) override {
        if (created_)
            cinfo_.mem->max_memory_to_use =
                static_cast<long>(std::min<uint64_t>(bytes, static_cast<uint64_t>(LONG_MAX)));
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (!headerGood_ || pixelsRead_ || out.size() != size_) return false;
        pixelsRead_ = true;
        err_.stopAtDamage = refusesIncomplete();
        const bool decoded = Decode(out.data());
        if (err_.damage != 0) ReportDamage();
        if (err_.noteText[0] != '\0') Note(ESCGP_READ_NOTE_FORMAT, err_.noteText);
        if (!decoded) {
            if (err_.pub.msg_code == JERR_NO_BACKING_STORE)
                SetLastError("JPEG: decoding this file needs more working memory than the memory budget leaves");
            else
                SetLastError(std::string{"JPEG: "} + err_.message);
            return false;
        }
        return true;
    }

private:
    // The first warning of missing or damaged data, as the report's reason.
    void ReportDamage() {
        const uint32_t height = cinfo_.image_height;
        const std::string what = err_.damage == JWRN_JPEG_EOF ? "the file ends early"
                                                               : std::string{"damaged data ("} + err_.damageText + ")";
        if (err_.damageWhileScanning) {
            const uint32_t rows = std::min<uint32_t>(err_.damageRow, height);
            Incomplete(rows, what);
        } else {
            // Files of several scans are gathered whole before the first row comes out, so
            // every row lacks what the later scans held.
            Incomplete(0, what + " in scan " + std::to_string(err_.damageScan) +
                              (cinfo_.progressive_mode ? " of a progressive file" : "") +
                              ": every row lacks the later scans");
        }
    }

    // Reads the markers up to the first scan and chooses the output colour space.
    bool ParseHeader() {
        if (setjmp(err_.jump)) return false;
        created_ = true;  // destroying a zeroed or half-made object is safe
        jpeg_create_decompress(&cinfo_);
        jpeg_mem_src(&cinfo_, file_.data(), static_cast<unsigned long>(file_.size()));
        jpeg_read_header(&cinfo_, TRUE);  // with TRUE: a picture, or an error
        switch (cinfo_.jpeg_color_space) {
            case JCS_GRAYSCALE:
                output_ = Output::kGrey;
                cinfo_.out_color_space = JCS_GRAYSCALE;
                break;
            case JCS_YCbCr:
            case JCS_RGB:
                output_ = Output::kColour;
                cinfo_.out_color_space = JCS_EXT_BGR;
                break;
            case JCS_CMYK:
            case JCS_YCCK:
                output_ = Output::kCmyk;
                cinfo_.out_color_space = JCS_CMYK;
                break;
            default:
                FailWith(reinterpret_cast<j_common_ptr>(&cinfo_),
                         "components of an unknown colour space");
        }
        multipleScans_ = jpeg_has_multiple_scans(&cinfo_);
        return true;
    }

    // Decodes every row into out, bottom row first. The rows of a file cut short come out as
    // the library fills them (flat grey), as its own programs show them.
    bool Decode(uint8_t* out) {
        if (setjmp(err_.jump)) return false;
        cinfo_.progress = &progress_;
        jpeg_start_decompress(&cinfo_);
        err_.scanning = true;
        const JDIMENSION width = cinfo_.output_width;
        const JDIMENSION height = cinfo_.output_height;
        const int components = output_ == Output::kGrey ? 1 : output_ == Output::kCmyk ? 4 : 3;
        if (width != outWidth_ || height != outHeight_ || cinfo_.output_components != components)
            FailWith(reinterpret_cast<j_common_ptr>(&cinfo_), "unexpected output layout");

        if (output_ == Output::kCmyk) {
            // Released with the decompressor.
            JSAMPARRAY cmyk = (*cinfo_.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo_),
                                                          JPOOL_IMAGE, width * 4, 1);
            while (cinfo_.output_scanline < height) {
                uint8_t* row = out + (height - 1 - cinfo_.output_scanline) * stride_;
                if (jpeg_read_scanlines(&cinfo_, cmyk, 1) != 1)
                    FailWith(reinterpret_cast<j_common_ptr>(&cinfo_), "no rows delivered");
                CmykToBgr(cmyk[0], row, width);
            }
            return true;
        }
        JSAMPROW rows[kRowsPerCall];
        while (cinfo_.output_scanline < height) {
            const JDIMENSION first = cinfo_.output_scanline;
            const JDIMENSION count = std::min<JDIMENSION>(kRowsPerCall, height - first);
            for (JDIMENSION i = 0; i < count; ++i)
                rows[i] = out + (height - 1 - (first + i)) * stride_;
            if (jpeg_read_scanlines(&cinfo_, rows, count) == 0)
                FailWith(reinterpret_cast<j_common_ptr>(&cinfo_), "no rows delivered");
        }
        return true;
    }

    // The library hands CMYK over as stored, which for the files that hold it (Adobe's
    // convention) means inverted inks: each colour channel is its ink times the black, in
    // 0..255, rounded half up.
    static void CmykToBgr(const uint8_t* cmyk, uint8_t* bgr, JDIMENSION width) {
        for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
            const unsigned k = cmyk[3];
            bgr[0] = static_cast<uint8_t>((2u * cmyk[2] * k + 255) / 510);
            bgr[1] = static_cast<uint8_t>((2u * cmyk[1] * k + 255) / 510);
            bgr[2] = static_cast<uint8_t>((2u * cmyk[0] * k + 255) / 510);
        }
    }

    std::span<const uint8_t> file_;
    jpeg_decompress_struct cinfo_{};
    ErrorManager err_{};
    jpeg_progress_mgr progress_{};
    bool created_ = false;
    bool headerRead_ = false;
    bool headerGood_ = false;
    bool pixelsRead_ = false;
    Output output_ = Output::kColour;
    uint64_t stride_ = 0;
    uint64_t size_ = 0;
    bool multipleScans_ = false;
    uint32_t outWidth_ = 0;  // the size delivered: the picture's, or reduced
    uint32_t outHeight_ = 0;
};

std::unique_ptr<ImageReader> OpenJpegReader(std::span<const uint8_t> file) {
    return std::make_unique<JpegReader>(file);
}

// ---------------------------------------------------------------------------------------
// Writing

// Compressed bytes go to the output file through one fixed buffer.
struct FileDestination {
    jpeg_destination_mgr pub;
    AtomicFile* out;
    JOCTET buffer[64 * 1024];
};
static_assert(offsetof(FileDestination, pub) == 0);

void StartDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof dest->buffer;
}

boolean EmptyDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
    if (!dest->out->Write({dest->buffer, sizeof dest->buffer})) ERREXIT(cinfo, JERR_FILE_WRITE);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof dest->buffer;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
    const size_t used = sizeof dest->buffer - dest->pub.free_in_buffer;
    if (!dest->out->Write({dest->buffer, used})) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// A band's compressed bytes, in memory that grows as the library fills it (plain malloc,
// as the growth happens inside the library's frames, where nothing may throw).
struct MemoryDestination {
    jpeg_destination_mgr pub{};
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t size = 0;  // set when the band is complete

    MemoryDestination();
    ~MemoryDestination() { std::free(data); }
    MemoryDestination(const MemoryDestination&) = delete;
    MemoryDestination& operator=(const MemoryDestination&) = delete;
    std::span<const uint8_t> bytes() const { return {data, size}; }
};
static_assert(offsetof(MemoryDestination, pub) == 0);

void StartMemory(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    if (dest->data == nullptr) {
        dest->capacity = 256 * 1024;
        dest->data = static_cast<uint8_t*>(std::malloc(dest->capacity));
        if (dest->data == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    }
    dest->pub.next_output_byte = dest->data;
    dest->pub.free_in_buffer = dest->capacity;
}

boolean GrowMemory(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    const size_t grown = dest->capacity * 2;
    auto* data = static_cast<uint8_t*>(std::realloc(dest->data, grown));
    if (data == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->data = data;
    dest->pub.next_output_byte = data + dest->capacity;  // the old capacity is all in use
    dest->pub.free_in_buffer = grown - dest->capacity;
    dest->capacity = grown;
    return TRUE;
}

void EndMemory(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    dest->size = dest->capacity - dest->pub.free_in_buffer;
}

MemoryDestination::MemoryDestination() {
    pub.init_destination = StartMemory;
    pub.empty_output_buffer = GrowMemory;
    pub.term_destination = EndMemory;
}

// A restart interval counts its MCUs in 16 bits.
constexpr uint32_t kMaxRestartInterval = 65535;

// What the header step learnt, shared read-only by every band.
struct Picture {
    const uint8_t* pixels = nullptr;  // bottom row first
    uint16_t bits = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t stride = 0;
    uint64_t rowBytes = 0;  // bytes of a row that hold pixels
    int quality = kDefaultQuality;
    // Palettised pictures: each palette entry's luminance and two colour differences, as the
    // library's own colour converter makes them from the entry's red, green and blue.
    std::array<uint8_t, 256> y{}, cb{}, cr{};

    // The palette's colours through the library's conversion: 16-bit fixed-point factors,
    // luminance rounded to nearest, the colour differences offset by 128 and rounded with
    // one half less a unit, so that they never pass 255. Done exactly as the library does,
    // the blocks that reach the transform, and so the file, are the same as the library
    // makes from the red, green and blue pixels.
    void ConvertPalette(const RGB2* colours) {
        constexpr int kScale = 16;
        const auto fix = [](double x) { return static_cast<int32_t>(x * (1 << kScale) + 0.5); };
        const int32_t half = int32_t{1} << (kScale - 1);
        const int32_t offset = int32_t{128} << kScale;
        for (int i = 0; i < 256; ++i) {
            const int32_t r = colours[i].bRed, g = colours[i].bGreen, b = colours[i].bBlue;
            y[i] = static_cast<uint8_t>((fix(0.29900) * r + fix(0.58700) * g + fix(0.11400) * b + half) >> kScale);
            cb[i] = static_cast<uint8_t>((-fix(0.16874) * r - fix(0.33126) * g + fix(0.50000) * b + offset + half - 1) >> kScale);
            cr[i] = static_cast<uint8_t>((fix(0.50000) * r - fix(0.41869) * g - fix(0.08131) * b + offset + half - 1) >> kScale);
        }
    }

    // The palette indices of a row below 8 bits, one a byte.
    void Unpack(const uint8_t* source, uint8_t* indices) const {
        const uint32_t mask = (1u << bits) - 1;
        for (uint32_t x = 0; x < width; ++x) {
            const uint64_t bit = uint64_t{x} * bits;
            const uint64_t byte = bit / 8;
            // Pixels past the bytes the row holds are index 0; the leftmost pixel sits in
            // the highest bits of its byte.
            indices[x] = static_cast<uint8_t>(
                byte < rowBytes ? (source[byte] >> (8 - bits - bit % 8)) & mask : 0);
        }
    }
};

#ifdef ESCGP_JPEG_AVX2
// Looks up 32 indices at a time in three 256-entry tables, for as many whole groups of 32 as
// the row holds; returns the pixels done. Each table is taken as sixteen pieces of 16
// entries: the byte shuffle looks the low four bits of every index up in a piece, and the
// results of the piece that the high four bits name are kept.
__attribute__((target("avx2"))) uint32_t LookUpAvx2(const uint8_t* indices, uint32_t width,
                                                   const uint8_t* tableY, const uint8_t* tableCb,
                                                   const uint8_t* tableCr, uint8_t* y, uint8_t* cb,
                                                   uint8_t* cr) {
    const __m256i lowBits = _mm256_set1_epi8(0x0F);
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices + x));
        const __m256i low = _mm256_and_si256(index, lowBits);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(index, 4), lowBits);
        __m256i outY = _mm256_setzero_si256(), outCb = outY, outCr = outY;
        for (int piece = 0; piece < 16; ++piece) {
            const __m256i chosen = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(piece)));
            const __m256i entriesY = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(tableY + 16 * piece)));
            const __m256i entriesCb = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(tableCb + 16 * piece)));
            const __m256i entriesCr = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(tableCr + 16 * piece)));
            outY = _mm256_or_si256(outY, _mm256_and_si256(_mm256_shuffle_epi8(entriesY, low), chosen));
            outCb = _mm256_or_si256(outCb, _mm256_and_si256(_mm256_shuffle_epi8(entriesCb, low), chosen));
            outCr = _mm256_or_si256(outCr, _mm256_and_si256(_mm256_shuffle_epi8(entriesCr, low), chosen));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), outY);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x), outCb);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x), outCr);
    }
    return x;
}

bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

// Codes rows of the picture, top row numbered 0, as a JPEG file of their own. One coder
// codes any number of bands in turn, on one thread.
//
// Blue-green-red rows go to the library as they are, through its colour converter.
// Palettised rows go in as the three planes the converter would make (raw data): each
// index looked up in the converted palette, which takes a fraction of the time of
// expanding the indices to colours and converting every pixel. Raw data comes a row of
// blocks (8 rows) at a time, each row as wide as its blocks, and the edges are filled as
// the library fills them: the last pixel of a row repeated to the right, the last row
// repeated downwards.
class BandCoder {
public:
    // Takes room for a row of blocks of palettised pictures (std::bad_alloc without it).
    explicit BandCoder(const Picture& picture)
        : picture_(picture), paddedWidth_((uint64_t{picture.width} + 7) / 8 * 8) {
        UseErrorManager(err_);
        cinfo_.err = &err_.pub;
        if (picture_.bits != 24) planes_.resize(paddedWidth_ * kBlockRows * 3 + picture_.width);
    }
    ~BandCoder() {
        if (created_) jpeg_destroy_compress(&cinfo_);
    }
    BandCoder(const BandCoder&) = delete;
    BandCoder& operator=(const BandCoder&) = delete;

    // Rows [first, first + count) to dest, with a restart marker every restartInterval
    // blocks (0: none). False with message() on failure.
    bool Code(jpeg_destination_mgr* dest, uint32_t first, uint32_t count, uint32_t restartInterval = 0) {
        if (setjmp(err_.jump)) {
            jpeg_abort_compress(&cinfo_);
            return false;
        }
        if (!created_) {
            created_ = true;  // destroying a half-made structure is safe; leaking one is not
            jpeg_create_compress(&cinfo_);
        }
        const bool raw = picture_.bits != 24;
        cinfo_.dest = dest;
        cinfo_.image_width = picture_.width;
        cinfo_.image_height = count;
        cinfo_.input_components = 3;
        cinfo_.in_color_space = raw ? JCS_YCbCr : JCS_EXT_BGR;
        jpeg_set_defaults(&cinfo_);
        jpeg_set_quality(&cinfo_, picture_.quality, TRUE);  // TRUE: 8-bit tables, as baseline needs
        for (int c = 0; c < cinfo_.num_components; ++c) {
            cinfo_.comp_info[c].h_samp_factor = 1;
            cinfo_.comp_info[c].v_samp_factor = 1;
        }
        cinfo_.restart_interval = restartInterval;
        cinfo_.raw_data_in = raw ? TRUE : FALSE;
        jpeg_start_compress(&cinfo_, TRUE);
        if (raw)
            CodePlanes(first, count);
        else
            CodeRows(first, count);
        jpeg_finish_compress(&cinfo_);
        return true;
    }

    const char* message() const { return err_.message; }

private:
    static constexpr int kBlockRows = 8;

    // Buffer row y, counted from the top of the picture.
    const uint8_t* TopDownRow(uint64_t y) const {
        return picture_.pixels + (picture_.height - 1 - y) * picture_.stride;
    }

    void CodeRows(uint32_t first, uint32_t count) {
        JSAMPROW rows[kRowsPerCall];
        while (cinfo_.next_scanline < count) {
            const JDIMENSION done = cinfo_.next_scanline;
            const JDIMENSION n = std::min<JDIMENSION>(kRowsPerCall, count - done);
            // The library only reads input rows.
            for (JDIMENSION i = 0; i < n; ++i)
                rows[i] = const_cast<uint8_t*>(TopDownRow(uint64_t{first} + done + i));
            if (jpeg_write_scanlines(&cinfo_, rows, n) != n)
                FailWith(reinterpret_cast<j_common_ptr>(&cinfo_), "rows not taken");
        }
    }

    void CodePlanes(uint32_t first, uint32_t count) {
        uint8_t* const planes[3] = {planes_.data(), planes_.data() + paddedWidth_ * kBlockRows,
                                    planes_.data() + paddedWidth_ * kBlockRows * 2};
        uint8_t* const unpacked = planes_.data() + paddedWidth_ * kBlockRows * 3;
        JSAMPROW rows[3][kBlockRows];
        JSAMPARRAY components[3] = {rows[0], rows[1], rows[2]};
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < kBlockRows; ++i) rows[c][i] = planes[c] + paddedWidth_ * i;
        const uint32_t width = picture_.width;
        while (cinfo_.next_scanline < count) {
            const JDIMENSION done = cinfo_.next_scanline;
            const JDIMENSION n = std::min<JDIMENSION>(kBlockRows, count - done);
            for (JDIMENSION i = 0; i < n; ++i) {
                const uint8_t* indices = TopDownRow(uint64_t{first} + done + i);
                if (picture_.bits != 8) {
                    picture_.Unpack(indices, unpacked);
                    indices = unpacked;
                }
                uint8_t* const y = rows[0][i];
                uint8_t* const cb = rows[1][i];
                uint8_t* const cr = rows[2][i];
                LookUp(indices, width, y, cb, cr);
                for (uint64_t x = width; x < paddedWidth_; ++x) {
                    y[x] = y[width - 1];
                    cb[x] = cb[width - 1];
                    cr[x] = cr[width - 1];
                }
            }
            for (JDIMENSION i = n; i < kBlockRows; ++i)
                for (int c = 0; c < 3; ++c) std::memcpy(rows[c][i], rows[c][n - 1], paddedWidth_);
            if (jpeg_write_raw_data(&cinfo_, components, kBlockRows) != kBlockRows)
                FailWith(reinterpret_cast<j_common_ptr>(&cinfo_), "rows not taken");
        }
    }

    // The three planes of a row of palette indices: 32 pixels a step with AVX2 where the
    // processor has it; else eight pixels a plane gathered into a word and stored at once.
    // The tables are copied to this frame, where no store into the planes can reach them.
    [[gnu::noinline]] void LookUp(const uint8_t* indices, uint32_t width, uint8_t* y, uint8_t* cb,
                                  uint8_t* cr) const {
        const std::array<uint8_t, 256> ys = picture_.y, cbs = picture_.cb, crs = picture_.cr;
        uint32_t x = 0;
#ifdef ESCGP_JPEG_AVX2
        if (HasAvx2()) x = LookUpAvx2(indices, width, ys.data(), cbs.data(), crs.data(), y, cb, cr);
#endif
        if constexpr (std::endian::native == std::endian::little) {
            for (; x + 8 <= width; x += 8) {  // what the vector loop left, or all
                uint64_t wordY = 0, wordCb = 0, wordCr = 0;
                uint64_t eight = 0;
                std::memcpy(&eight, indices + x, 8);
#pragma GCC unroll 8
                for (unsigned j = 0; j < 8; ++j) {
                    const auto index = static_cast<uint8_t>(eight >> (8 * j));
                    wordY |= uint64_t{ys[index]} << (8 * j);
                    wordCb |= uint64_t{cbs[index]} << (8 * j);
                    wordCr |= uint64_t{crs[index]} << (8 * j);
                }
                std::memcpy(y + x, &wordY, 8);
                std::memcpy(cb + x, &wordCb, 8);
                std::memcpy(cr + x, &wordCr, 8);
            }
        }
        for (; x < width; ++x) {
            const uint8_t index = indices[x];
            y[x] = ys[index];
            cb[x] = cbs[index];
            cr[x] = crs[index];
        }
    }

    const Picture& picture_;
    const uint64_t paddedWidth_;  // the samples of a row of whole blocks
    std::vector<uint8_t> planes_;  // three planes of a row of blocks, and an unpacked row
    jpeg_compress_struct cinfo_{};
    ErrorManager err_{};
    bool created_ = false;
};

// The parts of one coded band: where its entropy-coded data lies, between the end of the
// start-of-scan segment and the end-of-image marker, and where its frame header gives the
// picture's height.
struct BandLayout {
    size_t heightAt = 0;  // the two bytes of the height in the start-of-frame segment
    size_t scanAt = 0;    // the start-of-scan marker
    size_t dataAt = 0;    // the first byte after the start-of-scan segment
    size_t dataEnd = 0;   // the end-of-image marker
};

// Walks the marker segments of a file the library has just written. False when it does not
// have the shape the library writes (which would be a fault here, not in any input).
bool FindBandLayout(std::span<const uint8_t> file, BandLayout& layout) {
    if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return false;
    if (file[file.size() - 2] != 0xFF || file[file.size() - 1] != 0xD9) return false;
    size_t at = 2;
    bool haveFrame = false;
    while (at + 4 <= file.size() && file[at] == 0xFF) {
        const uint8_t marker = file[at + 1];
        const size_t length = size_t{file[at + 2]} << 8 | file[at + 3];
        if (length < 2 || length > file.size() - at - 2) return false;
        if (marker == 0xC0) {  // baseline frame: precision, then height
            if (length < 8) return false;
            layout.heightAt = at + 5;
            haveFrame = true;
        }
        if (marker == 0xDA) {
            layout.scanAt = at;
            layout.dataAt = at + 2 + length;
            layout.dataEnd = file.size() - 2;
            return haveFrame && layout.dataAt <= layout.dataEnd;
        }
        at += 2 + length;
    }
    return false;
}

class JpegWriter final : public WholePictureWriter {
public:
    JpegWriter(AtomicFile& out, const WriteOptions& options)
        : out_(out), requestedQuality_(options.info[0]) {}

    bool SetHeader(const MMIMAGEHEADER& header) override {
        const BITMAPINFOHEADER2& h = header.bmiHeader;
        const uint16_t bits = h.cBitCount;
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
            SetLastError("JPEG files are written from 1, 4, 8 or 24 bits per pixel, not " +
                         std::to_string(bits));
            return false;
        }
        if (h.cx == 0 || h.cy == 0) {
            SetLastError("a JPEG file needs a width and a height of at least 1 pixel, not " +
                         std::to_string(h.cx) + " x " + std::to_string(h.cy));
            return false;
        }
        if (h.cx > kMaxEncodeDimension || h.cy > kMaxEncodeDimension) {
            const bool wide = h.cx > kMaxEncodeDimension;
            SetLastError(std::string{wide ? "width " : "height "} + std::to_string(wide ? h.cx : h.cy) +
                         " is above the " + std::to_string(kMaxEncodeDimension) +
                         " pixels that JPEG can hold");
            return false;
        }
        if (requestedQuality_ > 100) {
            SetLastError("JPEG quality runs from 1 to 100, not " +
                         std::to_string(requestedQuality_));
            return false;
        }
        picture_.quality =
            requestedQuality_ == 0 ? kDefaultQuality : static_cast<int>(requestedQuality_);
        picture_.bits = bits;
        picture_.width = h.cx;
        picture_.height = h.cy;
        picture_.stride = EscGpRowStride(&header);
        // The bytes of a row that hold pixels, as far as the row has room for them: a row
        // below 8 bits may end inside its last byte, or (when its padding is 0) before it.
        picture_.rowBytes = std::min<uint64_t>((uint64_t{h.cx} * bits + 7) / 8, picture_.stride);
        Expect(EscGpImageDataSize(&header));
        if (bits != 24) picture_.ConvertPalette(header.bmiColors);
        return true;
    }

private:
    bool Encode(std::span<const uint8_t> pixels) override {
        picture_.pixels = pixels.data();
        // Large pictures in bands of rows, one restart interval each: on several threads
        // where the process may use several processors, else in one pass with the same
        // restart markers, which makes the same file without joining bands.
        if (BandCount(picture_.width, picture_.height) == 1) return EncodeWhole(0);
        const Bands bands = ChooseBands();
        if (TaskWorkers(bands.count) > 1) return EncodeInBands(bands);
        return EncodeWhole(bands.mcuRows * bands.mcusPerRow);
    }

    // The whole picture in one pass, straight into the file, with a restart marker every
    // restartInterval blocks (0: none).
    bool EncodeWhole(uint32_t restartInterval) {
        dest_.pub.init_destination = StartDestination;
        dest_.pub.empty_output_buffer = EmptyDestination;
        dest_.pub.term_destination = TermDestination;
        dest_.out = &out_;
        BandCoder coder{picture_};
        if (coder.Code(&dest_.pub, 0, picture_.height, restartInterval)) return true;
        SetLastError(std::string{"JPEG: "} + coder.message());
        return false;
    }

    // How a large picture is cut: bands of whole MCU rows (every component at full
    // resolution: an MCU is 8 x 8 pixels), about kBands of them, each within the 16-bit
    // count of a restart interval.
    struct Bands {
        uint32_t mcusPerRow = 0;
        uint32_t mcuRows = 0;  // in a band
        uint32_t rows = 0;     // in a band
        size_t count = 0;
    };
    Bands ChooseBands() const {
        Bands bands;
        bands.mcusPerRow = (picture_.width + 7) / 8;
        const uint32_t mcuRows = (picture_.height + 7) / 8;
        const uint32_t fitting = std::max(1u, kMaxRestartInterval / bands.mcusPerRow);
        bands.mcuRows = std::min(fitting, std::max(1u, (mcuRows + kBands - 1) / kBands));
        bands.rows = bands.mcuRows * 8;
        bands.count = (picture_.height + bands.rows - 1) / bands.rows;
        return bands;
    }

    // The picture in bands, each a restart interval of the file. Each band is coded as a
    // file of its own with the same tables; the first band's headers (with the whole height
    // and a restart interval added) and every band's entropy-coded data, joined by restart
    // markers, make the file. A restart resets exactly what starting a new file does (the
    // DC predictions, the bit buffer), so the file is the one the library makes in one pass
    // with the same restart interval.
    bool EncodeInBands(const Bands& plan) {
        const uint32_t mcusPerRow = plan.mcusPerRow;
        const uint32_t bandMcuRows = plan.mcuRows;
        const uint32_t bandRows = plan.rows;
        const size_t bands = plan.count;

        std::vector<MemoryDestination> coded(bands);
        std::vector<std::string> failures(bands);  // the library's reason, per band
        ForEachTask(bands, TaskWorkers(bands), [&](size_t band, size_t /*worker*/) {
            // One coder per task keeps the threads apart; its set-up is small beside a band.
            BandCoder coder{picture_};
            const uint32_t first = static_cast<uint32_t>(band) * bandRows;
            const uint32_t count = std::min(bandRows, picture_.height - first);
            if (!coder.Code(&coded[band].pub, first, count))
                failures[band] = coder.message()[0] ? coder.message() : "a band failed";
        });
        for (const std::string& failure : failures) {
            if (!failure.empty()) {
                SetLastError("JPEG: " + failure);
                return false;
            }
        }

        BandLayout first{};
        if (!FindBandLayout(coded[0].bytes(), first)) {
            SetLastError("JPEG: the coded band has an unexpected form");
            return false;
        }
        std::vector<uint8_t> head(coded[0].bytes().begin(),
                                  coded[0].bytes().begin() + static_cast<ptrdiff_t>(first.scanAt));
        head[first.heightAt] = static_cast<uint8_t>(picture_.height >> 8);
        head[first.heightAt + 1] = static_cast<uint8_t>(picture_.height);
        const uint32_t interval = bandMcuRows * mcusPerRow;
        const uint8_t restartInterval[] = {0xFF, 0xDD, 0x00, 0x04,
                                           static_cast<uint8_t>(interval >> 8),
                                           static_cast<uint8_t>(interval)};
        head.insert(head.end(), std::begin(restartInterval), std::end(restartInterval));
        if (!out_.Write(head)) return FailedWrite();
        // The first band's scan header, then its data.
        const std::span<const uint8_t> firstBytes = coded[0].bytes();
        if (!out_.Write(firstBytes.subspan(first.scanAt, first.dataEnd - first.scanAt)))
            return FailedWrite();
        for (size_t band = 1; band < bands; ++band) {
            BandLayout layout{};
            if (!FindBandLayout(coded[band].bytes(), layout)) {
                SetLastError("JPEG: the coded band has an unexpected form");
                return false;
            }
            // Restart markers count 0 to 7 and round again.
            const uint8_t restart[] = {0xFF, static_cast<uint8_t>(0xD0 + (band - 1) % 8)};
            if (!out_.Write(restart) ||
                !out_.Write(coded[band].bytes().subspan(layout.dataAt,
                                                        layout.dataEnd - layout.dataAt)))
                return FailedWrite();
        }
        const uint8_t end[] = {0xFF, 0xD9};
        if (!out_.Write(end)) return FailedWrite();
        return true;
    }

    bool FailedWrite() {
        SetLastError("JPEG: cannot write the file");
        return false;
    }

    AtomicFile& out_;
    uint32_t requestedQuality_;
    Picture picture_;
    FileDestination dest_{};
};

std::unique_ptr<ImageWriter> OpenJpegWriter(AtomicFile& out, const WriteOptions& options) {
    return std::make_unique<JpegWriter>(out, options);
}

}  // namespace

constexpr Extension kJpegExtensions[] = {
    {"JPG", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
    {"JPEG", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
    {"JPE", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
};

const IoProcedure kJpegProcedure = {
    ESCGP_FOURCC('J', 'P', 'E', 'G'),
    "JPEG",
    "JPG",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyJpeg,
    OpenJpegReader,
    OpenJpegWriter,
    kJpegExtensions,
};

}  // namespace escgp::mmio
