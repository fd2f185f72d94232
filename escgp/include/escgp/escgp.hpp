// C++ owners for the resources the C interface hands out, so that a C++ program releases
// each on every path by construction. Header-only: nothing here is exported, and nothing
// throws.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "escgp/image.h"
#include "escgp/kvx_describe.h"
#include "escgp/mmio.h"
#include "escgp/text_store.h"
#include "escgp/toolkit.h"

namespace escgp {

// Pixel buffers and loaded files (EscGpAllocateImage, LoadSourceFile, EscGpLoadImageFile,
// EscGpDecodeKvxImage, EscGpConvertTo24Bit, EscGpCropImage, ...): ReleaseBuffer.
struct BufferReleaser {
    void operator()(void* p) const noexcept { ReleaseBuffer(p); }
};
using OwnedBuffer = std::unique_ptr<uint8_t, BufferReleaser>;  // costs one pointer

// Takes over a buffer the library returned as void* (null stays null).
inline OwnedBuffer AdoptBuffer(void* p) noexcept { return OwnedBuffer{static_cast<uint8_t*>(p)}; }

// Pixel contexts: EscGpReleasePixelContext.
struct PixelContextReleaser {
    void operator()(PixelContext* p) const noexcept { EscGpReleasePixelContext(p); }
};
using OwnedPixelContext = std::unique_ptr<PixelContext, PixelContextReleaser>;

// Descriptions of KVX files (EscGpDescribeKvx): EscGpReleaseKvxDescription.
struct KvxDescriptionReleaser {
    void operator()(EscGpKvxDescription* p) const noexcept { EscGpReleaseKvxDescription(p); }
};
using OwnedKvxDescription = std::unique_ptr<EscGpKvxDescription, KvxDescriptionReleaser>;

// Layer handles: EscGpMmioClose. Its result matters for a write handle (0 only when the file
// was published), so a writer calls EscGpMmioClose(handle.release(), 0) itself; letting the
// owner close a write handle abandons the file.
struct MmioCloser {
    void operator()(EscGpMmio* h) const noexcept { EscGpMmioClose(h, 0); }
};
using OwnedMmio = std::unique_ptr<EscGpMmio, MmioCloser>;

// Text stores: CloseTextStore.
struct TextStoreCloser {
    void operator()(TextStore* p) const noexcept { CloseTextStore(p); }
};
using OwnedTextStore = std::unique_ptr<TextStore, TextStoreCloser>;

// A handle that is a number rather than a pointer, kNone meaning none: profile handles and
// windows of the window model (0). Close's result, if any, is not looked at.
template <typename Handle, auto Close, Handle kNone = Handle{}>
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != kNone; }
    Handle release() noexcept { return std::exchange(handle_, kNone); }
    void reset(Handle handle = kNone) noexcept {
        const Handle old = std::exchange(handle_, handle);
        if (old != kNone) static_cast<void>(Close(old));
    }

private:
    Handle handle_ = kNone;
};

using OwnedProfile = UniqueHandle<HINI, EscGpProfileClose>;  // EscGpProfileOpen
// EscGpCreateWindow, EscGpCreateListBox
using OwnedWindow = UniqueHandle<HWND, EscGpDestroyWindow>;

}  // namespace escgp
