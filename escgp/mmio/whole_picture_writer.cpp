/*
 * Takes in a picture's pixel bytes, hands them to the derived format's Encode in one span and
 * remembers the outcome. A header check comes first, since it sets the byte count that Write and
 * Finish measure against. A first write holding the whole picture is encoded on the spot; smaller
 * pieces collect in gathered_ and are encoded by Finish, which otherwise only repeats the stored
 * result.
 */
#include "mmio/whole_picture_writer.h"

#include <exception>
#include <new>
#include <string>

namespace escgp::mmio {

bool WholePictureWriter::AcceptPaletteOrTrueColour(const MMIMAGEHEADER& header, std::string_view format) {
    const BITMAPINFOHEADER2& h = header.bmiHeader;
    if (h.cBitCount != 8 && h.cBitCount != 24) {
        SetLastError(std::string{format} + " files are written from 8-bit palettised or 24-bit pictures, not " +
                     std::to_string(h.cBitCount) + " bits per pixel");
        return false;
    }
    if (h.cx == 0 || h.cy == 0 || h.cx > 65535 || h.cy > 65535) {
        SetLastError("a " + std::string{format} + " picture here is 1 to 65535 pixels wide and high, not " +
                     std::to_string(h.cx) + " x " + std::to_string(h.cy));
        return false;
    }
    accepted_ = header;
    Expect(EscGpImageDataSize(&header));
    return true;
}

bool WholePictureWriter::Write(std::span<const uint8_t> bytes) {
    // Subtracting cannot wrap, as this check keeps received_ at or below expected_: with 100
    // expected and 60 received, 40 more bytes pass and 41 are refused.
    if (bytes.size() > expected_ - received_) return false;  // more than the picture holds
    if (!encoded_ && received_ == 0 && bytes.size() == expected_) {
        received_ = expected_;
        return EncodeOnce(bytes);
    }
    if (expected_ > gathered_.max_size()) {  // a 32-bit address space cannot gather it
        SetLastError("not enough memory for the picture");
        return false;
    }
    try {
        // The first piece reserves room for the whole picture, so later calls change nothing and
        // no insert reallocates.
        gathered_.reserve(static_cast<size_t>(expected_));
    } catch (const std::exception&) {  // bad_alloc, or length_error past the vector's reach
        SetLastError("not enough memory for the picture");
        return false;
    }
    gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());  // within the reservation
    received_ += bytes.size();
    return true;
}

bool WholePictureWriter::Finish() {
    if (received_ != expected_) {
        SetLastError("the pixel data is incomplete");
        return false;
    }
    return encoded_ ? result_ : EncodeOnce(gathered_);
}

bool WholePictureWriter::EncodeOnce(std::span<const uint8_t> pixels) {
    // Set before Encode runs, so a failed attempt still counts and Finish does not encode again.
    encoded_ = true;
    try {
        result_ = Encode(pixels);
    } catch (const std::bad_alloc&) {
        SetLastError("not enough memory for the picture");
        result_ = false;
    }
    return result_;
}

}  // namespace escgp::mmio
