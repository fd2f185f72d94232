// Escape-time fractals of z -> z^2 + c painted over a context's picture: escaping pixels
// are mixed toward white, the more the sooner they escape.
#include "escgp/toolkit.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr double kEscapeBound = 4.0;  // on |z|^2: beyond radius 2 the orbit diverges

// Each pass is evaluated in extended precision and the new z rounded to double when
// stored, as the renderer always has; where long double is double this is plain double.
using Wide = long double;

}  // namespace

extern "C" uint32_t EscGpMixColor(const PixelContext*, uint32_t a, uint32_t b, uint8_t w) {
    uint32_t result = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int ak = static_cast<int>((a >> shift) & 0xFF);
        const int bk = static_cast<int>((b >> shift) & 0xFF);
        const int r = ak + (bk - ak) * w / 256;  // signed: truncates toward zero
        result |= static_cast<uint32_t>(r) << shift;
    }
    return result;
}

namespace {

// Paints buffer rows [rowBegin, rowEnd) of the context's fractal, columns outermost as the
// whole render runs them. Each pixel depends only on its own place and value, so any split
// of the rows gives the bytes of one whole render.
void Render(PixelContext* context, int32_t rowBegin, int32_t rowEnd) {
    const bool julia = context->usMode == 1;
    // Every working value lives in this call, so renders on different contexts may run at
    // once; the constant is a copy, so the Mandelbrot mode leaves dCRe and dCIm alone.
    const double constRe = context->dCRe;
    const double constIm = context->dCIm;
    const auto width = static_cast<int32_t>(context->pHeader->bmiHeader.cx);
    const auto height = static_cast<int32_t>(context->pHeader->bmiHeader.cy);
    const double dx = (context->dXMax - context->dXMin) / width;
    const double dy = (context->dYMax - context->dYMin) / height;
    const uint32_t limit = context->usMaxIter;

    for (int32_t px = 0; px < width; ++px) {
        for (int32_t py = rowBegin; py < rowEnd; ++py) {
            const double re = static_cast<double>(px * Wide{dx} + context->dXMin);
            const double im = static_cast<double>(py * Wide{dy} + context->dYMin);
            double zr = julia ? re : 0.0, zi = julia ? im : 0.0;
            const double cr = julia ? constRe : re, ci = julia ? constIm : im;
            for (uint32_t pass = 0; pass <= limit; ++pass) {
                const auto nr = static_cast<double>(Wide{zr} * zr - Wide{zi} * zi + cr);
                const auto ni = static_cast<double>(Wide{zr} * 2.0 * zi + ci);
                if (Wide{nr} * nr + Wide{ni} * ni > kEscapeBound) {
                    // 255 at the first pass down to small values near the limit; the last
                    // pass wraps to 255 as an 8-bit value. The first pass needs no
                    // division, which lets a limit of 0 run its single pass.
                    const uint32_t share = pass == 0 ? 0 : pass * 256 / limit;
                    const auto weight = static_cast<uint8_t>(255 - share);
                    const POINTL at{px, py};
                    EscGpSetColor(context, EscGpMixColor(context, EscGpGetPixel(context, at),
                                                         kWhite, weight));
                    EscGpSetPixel(context, at);
                    break;
                }
                zr = nr;
                zi = ni;
            }
        }
    }
}

}  // namespace

extern "C" uint32_t EscGpDrawFractal(PixelContext* context) {
    if (!context || (context->usMode != 1 && context->usMode != 2)) return 0;
    Render(context, 0, static_cast<int32_t>(context->pHeader->bmiHeader.cy));
    return 0;
}

extern "C" uint32_t EscGpDrawFractalRows(PixelContext* context, uint32_t firstRow, uint32_t rowCount) {
    if (!context || (context->usMode != 1 && context->usMode != 2)) return 0;
    const uint32_t height = context->pHeader->bmiHeader.cy;
    if (firstRow >= height) return 0;
    const uint32_t end = rowCount > height - firstRow ? height : firstRow + rowCount;
    Render(context, static_cast<int32_t>(firstRow), static_cast<int32_t>(end));
    return 0;
}
