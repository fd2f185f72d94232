// What an IO procedure provides to the multimedia layer. One procedure per file format,
// one unit each (bmp.cpp, jpeg.cpp, ...) with the file extensions of its format; registry.cpp
// lists the core's procedures, codecs.cpp those that need a codec library.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "escgp/formats.h"
#include "escgp/image.h"
#include "escgp/mmio.h"
#include "escgp/read_report.h"
#include "internal/atomic_file.h"

namespace escgp::mmio {

// Options of one write open, taken from the caller's MMIOINFO.
struct WriteOptions {
    std::string destination;  // the path as the caller gave it (".KVZ" or ".KVX", say)
    uint32_t info[4] = {};    // MMIOINFO.aulInfo: procedure options, 0 meaning the default
};

// Writes one picture into an open temporary file. The layer calls SetHeader once, then
// Write for the pixel data (any number of times, in order), then Finish; it commits the
// file only when every step returned true and discards it otherwise.
class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    // The 1116-byte header as the caller filled it. False refuses it: this format cannot
    // hold such a picture (depth, size). Nothing further is called after a refusal.
    virtual bool SetHeader(const MMIMAGEHEADER& header) = 0;
    // The next bytes of the pixel data: bottom-up rows, each EscGpRowStride(header) bytes
    // long with its padding. False when the bytes cannot be taken (a failed file write).
    virtual bool Write(std::span<const uint8_t> bytes) = 0;
    // Completes the file. False when the data was incomplete (fewer bytes than the
    // header's pixel data size) or the file could not be completed.
    virtual bool Finish() = 0;

    // Writers whose files keep every row at a place the header alone fixes can take the
    // rows top row first instead, as decoders make them, and put each where it belongs
    // while later ones are still being made. True, after SetHeader, when this one can.
    virtual bool TakesRowsTopDown() const { return false; }
    // The next count rows, top row first (the first call starts at the picture's top row),
    // each EscGpRowStride(header) bytes with its padding; the layer never mixes this with
    // Write for one file. False when the rows cannot be taken.
    virtual bool WriteTopDown(const uint8_t* rows, uint64_t count) {
        (void)rows;
        (void)count;
        return false;
    }
};

// What a reader met besides the pixels: where its data ran out or was damaged, how many
// pictures the file holds, and the notes of what the format's rules filled in or the image
// form leaves out. The layer turns it into the caller's EscGpReadReport.
struct ReadFindings {
    bool incomplete = false;    // the data ends early or is damaged
    uint32_t rowsComplete = 0;  // incomplete: rows whose pixels all came from the file
    std::string reason;         // incomplete: why, in one line
    uint32_t frames = 1;        // pictures in the file; the first is read
    bool alpha = false;         // transparency the image form leaves out
    struct Note {
        uint32_t kind;          // ESCGP_READ_NOTE_...
        std::string text;
    };
    std::vector<Note> notes;
};

// Reads one picture from a whole file held in memory (the span stays valid while the
// reader lives). The layer loads files with LoadSourceFile, so 2000 zero bytes follow the
// span's last byte; a reader that relies on them (the KVX decoder does) says so. Pictures come out as 8-bit palettised (at most 256 colours in the file's
// palette) or 24-bit blue-green-red, rows bottom-up and padded as EscGpAllocateImage does.
class ImageReader {
public:
    virtual ~ImageReader() = default;
    // Parses the file's headers and fills the header as EscGpAllocateImage would for the
    // picture (cx, cy, cBitCount 8 or 24, cbImage and the fixed fields) plus the palette
    // (grey ramp or the file's colours; unused entries 0). No pixel is decoded here.
    // False when the file is not a picture this procedure can read, or its width or height
    // is 0 or above 65535. A reader that can tell from the headers and the file's length
    // that the data ends early records it here already (Incomplete).
    virtual bool ReadHeader(MMIMAGEHEADER* header) = 0;
    // Decodes every pixel into out, which holds exactly EscGpImageDataSize(header) bytes
    // and is zero-filled. False when the data is broken beyond use; a picture that is only
    // cut short may succeed with the missing part left 0, as the format's usual readers do,
    // and says so through Incomplete.
    virtual bool ReadPixels(std::span<uint8_t> out) = 0;

    // After ReadHeader: asks for the picture reduced while decoding, by the largest factor
    // the format offers that leaves its longer side at least minSide pixels, and describes
    // the reduced picture in header. False, header unchanged, when the reader does not
    // reduce or no factor fits.
    virtual bool Reduce(uint32_t minSide, MMIMAGEHEADER* header) {
        (void)minSide;
        (void)header;
        return false;
    }
    // After ReadHeader (and Reduce): the memory ReadPixels takes beside out, at most.
    virtual uint64_t WorkingMemory() const { return 0; }
    // Bounds the memory ReadPixels may take beside out; a reader whose working memory
    // grows with what the file says (libjpeg's whole-picture coefficient buffers) then
    // fails ReadPixels rather than go beyond it.
    virtual void LimitWorkingMemory(uint64_t bytes) { (void)bytes; }

    // What the reader met so far.
    const ReadFindings& findings() const { return findings_; }
    // Asks ReadPixels to fail as soon as it finds the data incomplete or damaged, instead
    // of filling the rest in: the caller will not take such a picture.
    void RefuseIncomplete(bool refuse) { refuseIncomplete_ = refuse; }

protected:
    void Note(uint32_t kind, std::string text) { findings_.notes.push_back({kind, std::move(text)}); }
    // Records that only rowsComplete rows came whole from the file (the first such finding
    // counts). True when the reader is to stop: the caller refuses incomplete pictures.
    bool Incomplete(uint32_t rowsComplete, std::string reason) {
        if (!findings_.incomplete) {
            findings_.incomplete = true;
            findings_.rowsComplete = rowsComplete;
            findings_.reason = std::move(reason);
        }
        return refuseIncomplete_;
    }
    bool refusesIncomplete() const { return refuseIncomplete_; }

    ReadFindings findings_;

private:
    bool refuseIncomplete_ = false;
};

// One file extension of a format and what it is used for.
struct Extension {
    const char* name;  // "JPG": upper case, without the dot
    uint32_t uses;     // ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ...
};

struct IoProcedure {
    FOURCC code;
    const char* formatName;        // "BMP"
    const char* defaultExtension;  // "BMP", without the dot
    uint32_t mediaType;            // ESCGP_MMIO_MEDIATYPE_IMAGE
    uint32_t flags;                // ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED
    // True when the file's first bytes (up to 4096 of them; fewer for a short file) are
    // this format's. Null: the procedure never claims a file.
    bool (*identify)(std::span<const uint8_t> head);
    // Null when the procedure cannot read.
    std::unique_ptr<ImageReader> (*openReader)(std::span<const uint8_t> file);
    // Null when the procedure cannot write. The AtomicFile is open and outlives the writer.
    std::unique_ptr<ImageWriter> (*openWriter)(AtomicFile& out, const WriteOptions& options);
    // The format's file extensions; the first that is written is the one it is known by.
    std::span<const Extension> extensions;
    // The memory, beside the caller's pixel data, that writing such a picture takes at most
    // (coding buffers, and the coded file where it is kept whole before it is written).
    // Null: EscGpMmioWriteMemory assumes the picture's size at 24 bits per pixel.
    uint64_t (*writeMemory)(const MMIMAGEHEADER& header, const WriteOptions& options) = nullptr;
};

// The installed procedure with this code, or null. Procedures installed at run time are
// found before the built-in ones.
const IoProcedure* FindProcedure(FOURCC code);

// Offers the file's first bytes to every installed procedure, run-time ones first, and
// returns the first that claims them, or null.
const IoProcedure* IdentifyProcedure(std::span<const uint8_t> head);

// Offers every installed procedure, run-time ones first and then the built-in ones in their
// order, to accept and returns the first it accepts, or null.
const IoProcedure* FirstProcedure(bool (*accept)(const IoProcedure& procedure, const void* context),
                                  const void* context);

// True when path's extension (after the last dot that follows the last '/' or '\') is
// extension (without its dot), compared without regard to ASCII case.
bool PathHasExtension(std::string_view path, std::string_view extension);

// Installs a procedure for the life of the process (tests, applications); an installed
// code hides a built-in one of the same code. RemoveProcedure undoes InstallProcedure.
void InstallProcedure(const IoProcedure* procedure);
void RemoveProcedure(const IoProcedure* procedure);

// Records the reason of a failure for EscGpMmioLastError on this thread.
void SetLastError(std::string text);

// Sets the fields EscGpAllocateImage sets for a width x height picture of bitCount bits per
// pixel, without allocating; the palette is left as it is. False (cbImage then unset) when
// the pixel data with the spare bytes would not fit in 32 bits.
bool DescribePicture(MMIMAGEHEADER* header, uint32_t width, uint32_t height, uint16_t bitCount);

// Sets all 256 palette entries to the grey ramp: entry i is (i, i, i).
void SetGreyRamp(MMIMAGEHEADER* header);

}  // namespace escgp::mmio
