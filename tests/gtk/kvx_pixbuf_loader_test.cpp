// The KVX loader module as GTK programs meet it: through gdk-pixbuf, with a loader cache made
// for the tests from the build's module. Every picture must come out pixel for pixel as the
// library's decoder gives it, whole or fed in pieces; broken and hostile files must end in a
// GError with the reason; gdk-pixbuf-thumbnailer must make thumbnails of KVX files.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "escgp/escgp.hpp"
#include "escgp/kvx_describe.h"
#include "escgp/kvx_format.h"
#include "fixtures/kvx_builder.h"
#include "support/kvx_pictures.h"
#include "support/test_files.h"

namespace {

using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;
using escgp::test::DecodeBytes;
using escgp::test::Picture;
using escgp::test::ProcessResult;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::WriteFile;

// Every test process, and every program it runs, reads the test cache, which names the
// build's module alone, never the system's; and finds the KVX and KVZ MIME types (by which
// gdk-pixbuf picks a loader for a file's bytes) in the build's own MIME database, before the
// system's.
class PixbufEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("GDK_PIXBUF_MODULE_FILE", ESCGP_PIXBUF_TEST_CACHE, 1);
        const char* system = std::getenv("XDG_DATA_DIRS");
        const std::string dirs = std::string{ESCGP_PIXBUF_TEST_DATA} + ":" +
                                 (system && *system ? system : "/usr/local/share:/usr/share");
        setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
        setenv("XDG_DATA_HOME", ESCGP_PIXBUF_TEST_DATA "/no-home", 1);
    }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PixbufEnvironment);

struct Unref {
    void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
using OwnedPixbuf = std::unique_ptr<GdkPixbuf, Unref>;
using OwnedLoader = std::unique_ptr<GdkPixbufLoader, Unref>;
struct ErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

// The outcome of one load: a pixbuf, or the error.
struct Loaded {
    OwnedPixbuf pixbuf;
    OwnedError error;
};

std::string Describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstdout: " + r.output + "\nstderr: " + r.errors;
}

// Same size, 8-bit RGB without alpha, and at every pixel the colour the decoder's index and
// palette give.
::testing::AssertionResult SamePixels(GdkPixbuf* pixbuf, const Picture& want) {
    if (!pixbuf) return ::testing::AssertionFailure() << "no pixbuf";
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    if (static_cast<uint32_t>(width) != want.width || static_cast<uint32_t>(height) != want.height)
        return ::testing::AssertionFailure() << "have " << width << " x " << height << ", want " << want.width
                                             << " x " << want.height;
    if (gdk_pixbuf_get_n_channels(pixbuf) != 3 || gdk_pixbuf_get_has_alpha(pixbuf) ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return ::testing::AssertionFailure() << "have " << gdk_pixbuf_get_n_channels(pixbuf) << " channels of "
                                             << gdk_pixbuf_get_bits_per_sample(pixbuf) << " bits, want 8-bit RGB";
    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (uint32_t y = 0; y < want.height; ++y)
        for (uint32_t x = 0; x < want.width; ++x) {
            const guchar* have = pixels + static_cast<ptrdiff_t>(rowstride) * y + 3 * x;
            const std::array<uint8_t, 3>& colour = want.colours[want.at(x, y)];
            if (!std::equal(colour.begin(), colour.end(), have))
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << ": have " << int{have[0]} << "," << int{have[1]} << ","
                       << int{have[2]} << ", want " << int{colour[0]} << "," << int{colour[1]} << ","
                       << int{colour[2]} << " (index " << int{want.at(x, y)} << ")";
        }
    return ::testing::AssertionSuccess();
}

Loaded FromFile(const std::string& path) {
    Loaded out;
    GError* error = nullptr;
    out.pixbuf.reset(gdk_pixbuf_new_from_file(path.c_str(), &error));
    out.error.reset(error);
    return out;
}

// What a GdkPixbufLoader told its program on the way.
struct Signals {
    int sizePrepared = 0;
    int width = 0;
    int height = 0;
    int areaPrepared = 0;
    int areaUpdated = 0;
    bool updatedBeforePrepared = false;
    bool updateOutside = false;  // an updated area reaches outside the pixbuf
    uint64_t updatedPixels = 0;
};

void OnSizePrepared(GdkPixbufLoader*, int width, int height, gpointer data) {
    auto& s = *static_cast<Signals*>(data);
    ++s.sizePrepared;
    s.width = width;
    s.height = height;
}
void OnAreaPrepared(GdkPixbufLoader*, gpointer data) { ++static_cast<Signals*>(data)->areaPrepared; }
void OnAreaUpdated(GdkPixbufLoader* loader, int x, int y, int width, int height, gpointer data) {
    auto& s = *static_cast<Signals*>(data);
    ++s.areaUpdated;
    if (s.areaPrepared == 0) s.updatedBeforePrepared = true;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf || x < 0 || y < 0 || width < 0 || height < 0 || x + width > gdk_pixbuf_get_width(pixbuf) ||
        y + height > gdk_pixbuf_get_height(pixbuf))
        s.updateOutside = true;
    s.updatedPixels += static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

// How a loader is made: by sniffing the bytes (as gdk_pixbuf_new_from_file does), by MIME
// type (as image viewers do), or by the format's name.
enum class Pick { kSniff, kMimeType, kName };

struct Feed {
    OwnedLoader loader;
    Signals signals;
    bool writesOk = true;
    bool closed = false;
    Loaded result;
};

OwnedLoader NewLoader(Pick pick, const char* mimeType, GError** error) {
    switch (pick) {
        case Pick::kSniff:
            return OwnedLoader{gdk_pixbuf_loader_new()};
        case Pick::kMimeType:
            return OwnedLoader{gdk_pixbuf_loader_new_with_mime_type(mimeType, error)};
        case Pick::kName:
            return OwnedLoader{gdk_pixbuf_loader_new_with_type("kvx", error)};
    }
    return nullptr;
}

// Feeds the first `count` bytes in pieces of `piece` bytes (0: all at once) and closes the
// loader unless told not to. The loader stays open for a look at it when not closed.
std::unique_ptr<Feed> FeedBytes(const Bytes& bytes, size_t piece, Pick pick = Pick::kSniff,
                                const char* mimeType = "image/x-kvx", bool close = true, size_t count = SIZE_MAX) {
    auto feed = std::make_unique<Feed>();
    GError* error = nullptr;
    feed->loader = NewLoader(pick, mimeType, &error);
    if (!feed->loader) {
        feed->result.error.reset(error);
        feed->writesOk = false;
        return feed;
    }
    GdkPixbufLoader* loader = feed->loader.get();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &feed->signals);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(OnAreaPrepared), &feed->signals);
    g_signal_connect(loader, "area-updated", G_CALLBACK(OnAreaUpdated), &feed->signals);
    const size_t total = std::min(count, bytes.size());
    for (size_t at = 0; at < total && feed->writesOk;) {
        const size_t n = piece == 0 ? total - at : std::min(piece, total - at);
        if (!gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &error)) {
            feed->writesOk = false;
            feed->result.error.reset(error);
            error = nullptr;
        }
        at += n;
    }
    if (!close) return feed;
    // A failed write closes the loader already; closing again reports nothing new.
    const bool closedOk = gdk_pixbuf_loader_close(loader, feed->writesOk ? &error : nullptr);
    feed->closed = true;
    if (!closedOk && feed->writesOk) feed->result.error.reset(error);
    if (closedOk && feed->writesOk) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) feed->result.pixbuf.reset(GDK_PIXBUF(g_object_ref(pixbuf)));
    }
    return feed;
}

// --- The format as gdk-pixbuf knows it from the cache ---

GdkPixbufFormat* KvxFormat() {
    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat* found = nullptr;
    for (GSList* f = formats; f; f = f->next) {
        gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
        if (std::string{name} == "kvx") found = static_cast<GdkPixbufFormat*>(f->data);
        g_free(name);
    }
    g_slist_free(formats);
    return found;
}

std::vector<std::string> Strings(gchar** list) {
    std::vector<std::string> out;
    for (gchar** s = list; s && *s; ++s) out.emplace_back(*s);
    g_strfreev(list);
    return out;
}

TEST(PixbufFormat, TheTestCacheNamesTheBuildsModule) {
    const Bytes cache = escgp::test::ReadFile(ESCGP_PIXBUF_TEST_CACHE);
    const std::string text(cache.begin(), cache.end());
    EXPECT_NE(text.find("\"" ESCGP_PIXBUF_MODULE "\""), std::string::npos) << text;
    ASSERT_STREQ(std::getenv("GDK_PIXBUF_MODULE_FILE"), ESCGP_PIXBUF_TEST_CACHE);
}

TEST(PixbufFormat, NamesTypesExtensionsAndCannotWrite) {
    GdkPixbufFormat* format = KvxFormat();
    ASSERT_NE(format, nullptr) << "gdk-pixbuf does not know the kvx format";
    EXPECT_EQ(Strings(gdk_pixbuf_format_get_mime_types(format)),
              (std::vector<std::string>{"image/x-kvx", "image/x-kvz"}));
    EXPECT_EQ(Strings(gdk_pixbuf_format_get_extensions(format)), (std::vector<std::string>{"kvx", "kvz"}));
    EXPECT_FALSE(gdk_pixbuf_format_is_writable(format));
    EXPECT_FALSE(gdk_pixbuf_format_is_scalable(format));
    EXPECT_FALSE(gdk_pixbuf_format_is_disabled(format));
}

// The module shows gdk-pixbuf its two entry points and keeps the library inside it to itself,
// so a program that links libescgp too never meets a second copy of its names.
TEST(PixbufFormat, ModuleExportsTheEntryPointsOnly) {
    const ProcessResult r = RunProcess({"nm", "-D", "--defined-only", ESCGP_PIXBUF_MODULE});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    std::vector<std::string> names;
    std::istringstream lines{r.output};
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(line.find_last_of(' ') + 1);
        if (name.find("@@") != std::string::npos || name.empty()) continue;  // version nodes
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fill_info", "fill_vtable"})) << r.output;
}

// --- Pictures that load ---

struct PictureCase {
    const char* name;
    Bytes (*make)();
};

// A picture drawn in code and encoded by the library's encoder, in the given form.
Bytes Encoded(const Picture& p, const char* form, escgp::kvx::Parse parse) {
    Bytes stream = escgp::test::Encode(p, parse).bytes;
    stream.push_back(ESCGP_KVX_CODE_END);
    return KvxBuilder{}
        .Form(form)
        .PaletteEntries(p.colours)
        .Bitmap(static_cast<uint16_t>(p.width), static_cast<uint16_t>(p.height), stream)
        .Build();
}

const PictureCase kPictures[] = {
    {"OnePixel", [] { return KvxBuilder{}.PaletteEntries({{9, 8, 7}}).Bitmap(1, 1, LiteralStream({0})).Build(); }},
    // 7 wide: every row padded by one byte, which must not show
    {"OddWidthGreyPalette", [] { return KvxBuilder{}.Bitmap(7, 5, LiteralStream(Bytes(35, 200))).Build(); }},
    {"WideAndFlat",
     [] {
         return Encoded(escgp::test::MakePicture(301, 3, [](uint32_t x, uint32_t y) { return uint8_t(x * 3 + y); }),
                        ESCGP_KVX_FORM_KVX, escgp::kvx::Parse::kFast);
     }},
    // runs and back-references across rows, and every colour
    {"RandomFast",
     [] {
         return Encoded(escgp::test::RandomPicture(203, 151, {0, 1, 2, 3, 77, 200, 255}, 5), ESCGP_KVX_FORM_KVX,
                        escgp::kvx::Parse::kFast);
     }},
    {"AllValuesOptimalKvz",
     [] {
         return Encoded(escgp::test::RandomPicture(64, 97, escgp::test::AllValues(), 11), ESCGP_KVX_FORM_KVZ,
                        escgp::kvx::Parse::kOptimal);
     }},
    // chunks the decoder passes over, a palette in two chunks, a stream cut short (the rest
    // of the picture is 0, as the decoder leaves it)
    {"OddChunksShortStream",
     [] {
         Bytes mask(32, 0);
         mask[0] = 0xC0;
         return KvxBuilder{}
             .FormatBody({1, 2, 3})
             .Chunk("anim", {4, 5, 6, 7})
             .Palette(mask, {255, 0, 0, 0, 0, 255})
             .Bitmap(9, 4, {32, 33, 48, 15})
             .Build();
     }},
};

class LoadsLikeTheDecoder : public ::testing::TestWithParam<PictureCase> {
protected:
    void SetUp() override {
        bytes_ = GetParam().make();
        const escgp::test::Decoded native = DecodeBytes(bytes_);
        ASSERT_TRUE(native.ok) << "the decoder refuses the case's file";
        want_ = native.picture;
    }
    Bytes bytes_;
    Picture want_;
};

TEST_P(LoadsLikeTheDecoder, FromFileByContentAndName) {
    TempDir dir;
    // gdk-pixbuf picks the loader by the bytes, whatever the name says
    for (const char* name : {"picture.kvx", "picture.kvz", "picture.dat"}) {
        WriteFile(dir / name, bytes_);
        const Loaded loaded = FromFile(dir / name);
        ASSERT_EQ(loaded.error, nullptr) << name << ": " << loaded.error->message;
        EXPECT_TRUE(SamePixels(loaded.pixbuf.get(), want_)) << name;
    }
}

TEST_P(LoadsLikeTheDecoder, InPiecesEveryWayALoaderIsMade) {
    for (const Pick pick : {Pick::kSniff, Pick::kMimeType, Pick::kName})
        for (const char* mimeType : {"image/x-kvx", "image/x-kvz"})
            for (const size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{4096}, size_t{0}}) {
                const auto feed = FeedBytes(bytes_, piece, pick, mimeType);
                SCOPED_TRACE("pieces of " + std::to_string(piece) + ", loader " + std::to_string(int(pick)) + " " +
                             mimeType);
                ASSERT_EQ(feed->result.error, nullptr) << feed->result.error->message;
                EXPECT_TRUE(SamePixels(feed->result.pixbuf.get(), want_));
                const Signals& s = feed->signals;
                EXPECT_EQ(s.sizePrepared, 1);
                EXPECT_EQ(s.width, static_cast<int>(want_.width));
                EXPECT_EQ(s.height, static_cast<int>(want_.height));
                EXPECT_EQ(s.areaPrepared, 1);
                EXPECT_GE(s.areaUpdated, 1);
                EXPECT_FALSE(s.updatedBeforePrepared);
                EXPECT_FALSE(s.updateOutside);
                EXPECT_GE(s.updatedPixels, uint64_t{want_.width} * want_.height);
            }
}

// gdk_pixbuf_get_file_info, which file choosers use, learns the size and stops there.
TEST_P(LoadsLikeTheDecoder, FileInfoGivesFormatAndSize) {
    TempDir dir;
    WriteFile(dir / "picture.kvx", bytes_);
    int width = 0, height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info((dir / "picture.kvx").c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "kvx");
    g_free(name);
    EXPECT_EQ(width, static_cast<int>(want_.width));
    EXPECT_EQ(height, static_cast<int>(want_.height));
}

INSTANTIATE_TEST_SUITE_P(Pictures, LoadsLikeTheDecoder, ::testing::ValuesIn(kPictures),
                         [](const auto& param) { return std::string{param.param.name}; });

// The size is known, and the pixbuf prepared, as soon as the "bmp " chunk has come; the
// pixels come with the last byte.
TEST(IncrementalLoad, PreparesOnceTheSizeIsKnownAndFillsAtTheEnd) {
    const Picture p = escgp::test::RandomPicture(120, 90, {1, 2, 3, 4}, 3);
    const Bytes bytes = Encoded(p, ESCGP_KVX_FORM_KVX, escgp::kvx::Parse::kFast);
    // made by MIME type, as image viewers make theirs: no sniffing holds the bytes back
    const auto feed = FeedBytes(bytes, 16, Pick::kMimeType, "image/x-kvx", false, bytes.size() - 1);
    ASSERT_TRUE(feed->writesOk) << feed->result.error->message;
    EXPECT_EQ(feed->signals.sizePrepared, 1);
    EXPECT_EQ(feed->signals.areaPrepared, 1);
    EXPECT_EQ(feed->signals.areaUpdated, 0);
    GdkPixbuf* early = gdk_pixbuf_loader_get_pixbuf(feed->loader.get());
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(early), 120);
    EXPECT_EQ(gdk_pixbuf_get_height(early), 90);

    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_loader_write(feed->loader.get(), &bytes.back(), 1, &error));
    ASSERT_TRUE(gdk_pixbuf_loader_close(feed->loader.get(), &error)) << error->message;
    EXPECT_GE(feed->signals.areaUpdated, 1);
    EXPECT_TRUE(SamePixels(gdk_pixbuf_loader_get_pixbuf(feed->loader.get()), DecodeBytes(bytes).picture));
}

// A program's scaling request goes through the loader's size step.
TEST(IncrementalLoad, ScalesToTheSizeAProgramAsks) {
    TempDir dir;
    const Picture p = escgp::test::MakePicture(300, 200, [](uint32_t x, uint32_t) { return uint8_t(x < 150 ? 1 : 2); });
    WriteFile(dir / "wide.kvx", Encoded(p, ESCGP_KVX_FORM_KVX, escgp::kvx::Parse::kFast));
    GError* error = nullptr;
    const OwnedPixbuf scaled{gdk_pixbuf_new_from_file_at_size((dir / "wide.kvx").c_str(), 90, 90, &error)};
    ASSERT_NE(scaled, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(scaled.get()), 90);
    EXPECT_EQ(gdk_pixbuf_get_height(scaled.get()), 60);
}

// --- Files that do not load ---

// The reason the library's description gives for the file.
std::string DescribedProblem(const Bytes& bytes) {
    EscGpKvxDescription* raw = nullptr;
    if (EscGpDescribeKvx(bytes.data(), bytes.size(), &raw) != ESCGP_KVX_DESCRIBED) return {};
    const escgp::OwnedKvxDescription d{raw};
    for (uint32_t i = 0; i < d->findingCount; ++i)
        if (d->findings[i].severity == ESCGP_KVX_PROBLEM) return d->findings[i].text;
    return {};
}

struct BrokenCase {
    const char* name;
    Bytes (*make)();
    GdkPixbufError code;
    const char* reason;  // part of the message; null: the description's first problem
};

Bytes ValidFile() { return KvxBuilder{}.Bitmap(4, 2, LiteralStream({1, 2, 3, 4, 5, 6, 7, 8})).Build(); }

const BrokenCase kBroken[] = {
    {"RiffSizeZero", [] { return KvxBuilder{}.RiffSize(0).Bitmap(4, 2, LiteralStream(Bytes(8, 1))).Build(); },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, nullptr},
    {"NoBitmap", [] { return KvxBuilder{}.PaletteEntries({{1, 2, 3}}).Chunk("anim", {1, 2}).Build(); },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, nullptr},
    {"ChunkPastEndBeforeBitmap",
     [] { return KvxBuilder{}.ChunkWithLength("anim", 1000, {1, 2}).Bitmap(2, 2, LiteralStream(Bytes(4, 9))).Build(); },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, nullptr},
    // the decoder reads the missing height from the zero bytes behind the file
    {"BitmapCutOffAfterItsWidth",
     [] {
         Bytes b = ValidFile();
         b.resize(20 + 8 + 2);  // the head, the "bmp " chunk's header and its width
         return b;
     },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "no pixels (4 x 0)"},
    {"FormatChunkPastEnd", [] { return KvxBuilder{}.FormatBody(Bytes(200, 0)).Build(); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
     nullptr},
    {"NoPixels", [] { return KvxBuilder{}.Bitmap(0, 5, {15}).Build(); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
     "no pixels (0 x 5)"},
    {"NoRows", [] { return KvxBuilder{}.Bitmap(7, 0, {15}).Build(); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
     "no pixels (7 x 0)"},
    // a few bytes claiming more pixels than the loader takes, square or not
    {"OneColumnAboveTheLimit", [] { return KvxBuilder{}.Bitmap(16385, 16384, {0, 255, 255, 15}).Build(); },
     GDK_PIXBUF_ERROR_FAILED, "16385 x 16384 pixels, more than the 16384 x 16384"},
    {"WideAboveTheLimit", [] { return KvxBuilder{}.Bitmap(65535, 4097, {0, 255, 255, 15}).Build(); },
     GDK_PIXBUF_ERROR_FAILED, "65535 x 4097 pixels"},
    {"Largest", [] { return KvxBuilder{}.Bitmap(65535, 65535, {0, 255, 255, 15}).Build(); }, GDK_PIXBUF_ERROR_FAILED,
     "65535 x 65535 pixels"},
};

class RefusesWithTheReason : public ::testing::TestWithParam<BrokenCase> {
protected:
    void Check(const GError* error, const Bytes& bytes) const {
        ASSERT_NE(error, nullptr);
        const BrokenCase& c = GetParam();
        EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(error->code, c.code) << error->message;
        const std::string reason = c.reason ? c.reason : DescribedProblem(bytes);
        ASSERT_FALSE(reason.empty());
        EXPECT_NE(std::string{error->message}.find(reason), std::string::npos)
            << "have \"" << error->message << "\", want the reason \"" << reason << "\"";
    }
};

TEST_P(RefusesWithTheReason, FromFile) {
    const Bytes bytes = GetParam().make();
    TempDir dir;
    WriteFile(dir / "broken.kvx", bytes);
    const Loaded loaded = FromFile(dir / "broken.kvx");
    EXPECT_EQ(loaded.pixbuf, nullptr);
    Check(loaded.error.get(), bytes);
}

TEST_P(RefusesWithTheReason, InPieces) {
    const Bytes bytes = GetParam().make();
    for (const size_t piece : {size_t{1}, size_t{5}, size_t{0}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const auto feed = FeedBytes(bytes, piece, Pick::kName);
        EXPECT_EQ(feed->result.pixbuf, nullptr);
        Check(feed->result.error.get(), bytes);
        EXPECT_EQ(feed->signals.areaUpdated, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RefusesWithTheReason, ::testing::ValuesIn(kBroken),
                         [](const auto& param) { return std::string{param.param.name}; });

TEST(Refuses, ALargePictureBeforeItsBytesHaveCome) {
    // 20000 x 20000 pixels, and a stream long enough that the file is far from complete
    Bytes stream(100000, 0);
    const Bytes bytes = KvxBuilder{}.Bitmap(20000, 20000, stream).Build();
    const auto feed = FeedBytes(bytes, 32, Pick::kMimeType, "image/x-kvx", false, 256);
    EXPECT_FALSE(feed->writesOk);
    ASSERT_NE(feed->result.error, nullptr);
    EXPECT_NE(std::string{feed->result.error->message}.find("20000 x 20000 pixels"), std::string::npos)
        << feed->result.error->message;
    EXPECT_EQ(feed->signals.areaPrepared, 0);
}

TEST(Refuses, BytesThatAreNoKvxFile) {
    Bytes wave = KvxBuilder{}.Form("WAVEfmt ").Bitmap(2, 2, LiteralStream(Bytes(4, 1))).Build();
    for (const Bytes& bytes : {wave, Bytes{'R', 'I', 'F', 'F'}, Bytes{}}) {
        const auto feed = FeedBytes(bytes, 3, Pick::kName);
        EXPECT_EQ(feed->result.pixbuf, nullptr);
        ASSERT_NE(feed->result.error, nullptr) << bytes.size() << " bytes";
        EXPECT_EQ(feed->result.error->code, GDK_PIXBUF_ERROR_UNKNOWN_TYPE) << feed->result.error->message;
        EXPECT_NE(std::string{feed->result.error->message}.find("Not a KVX or KVZ picture"), std::string::npos)
            << feed->result.error->message;
    }
}

// Every truncation and a sweep of one-byte changes of a valid file: the loader gives what the
// decoder gives for the same bytes, or an error with a reason, and nothing else.
TEST(Refuses, NothingTheDecoderReadsAndReadsEverythingElse) {
    const Picture p = escgp::test::RandomPicture(23, 11, {5, 6, 7, 200}, 9);
    const Bytes valid = Encoded(p, ESCGP_KVX_FORM_KVX, escgp::kvx::Parse::kFast);
    std::vector<Bytes> variants;
    for (size_t n = 0; n <= valid.size(); ++n) variants.emplace_back(valid.begin(), valid.begin() + n);
    for (size_t i = 0; i < valid.size(); ++i)
        for (const uint8_t change : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            Bytes b = valid;
            b[i] = static_cast<uint8_t>(b[i] ^ change);
            variants.push_back(std::move(b));
        }
    for (size_t v = 0; v < variants.size(); ++v) {
        const Bytes& bytes = variants[v];
        const escgp::test::Decoded native = DecodeBytes(bytes);
        const bool loads = native.ok && native.picture.width > 0 && native.picture.height > 0;
        const auto feed = FeedBytes(bytes, 7, Pick::kName);
        if (loads) {
            ASSERT_EQ(feed->result.error, nullptr) << "variant " << v << ": " << feed->result.error->message;
            ASSERT_TRUE(SamePixels(feed->result.pixbuf.get(), native.picture)) << "variant " << v;
        } else {
            ASSERT_EQ(feed->result.pixbuf, nullptr) << "variant " << v;
            ASSERT_NE(feed->result.error, nullptr) << "variant " << v;
            EXPECT_GT(std::string{feed->result.error->message}.size(), 20u) << "variant " << v;
        }
    }
}

// --- gdk-pixbuf-thumbnailer, as file managers run it ---

TEST(Thumbnailer, MakesAPngOfAKvxFile) {
    TempDir dir;
    // left half red, right half blue
    Picture p = escgp::test::MakePicture(160, 100, [](uint32_t x, uint32_t) { return uint8_t(x < 80 ? 1 : 2); });
    p.colours[1] = {255, 0, 0};
    p.colours[2] = {0, 0, 255};
    for (const char* form : {ESCGP_KVX_FORM_KVX, ESCGP_KVX_FORM_KVZ}) {
        const std::string in = dir / (std::string{"picture."} + (form[2] == 'X' ? "kvx" : "kvz"));
        const std::string out = dir / "thumbnail.png";
        std::filesystem::remove(out);
        WriteFile(in, Encoded(p, form, escgp::kvx::Parse::kFast));
        std::vector<std::string> command{"env"};
        // A sanitizer build's module needs the runtime the thumbnailer was built without.
        if (std::string{ESCGP_PIXBUF_PRELOAD} != "")
            command.insert(command.end(), {"LD_PRELOAD=" ESCGP_PIXBUF_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
        command.insert(command.end(), {"gdk-pixbuf-thumbnailer", "-s", "64", in, out});
        const ProcessResult r = RunProcess(command);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);

        const Loaded thumbnail = FromFile(out);
        ASSERT_EQ(thumbnail.error, nullptr) << thumbnail.error->message;
        GdkPixbuf* t = thumbnail.pixbuf.get();
        GdkPixbufFormat* format = gdk_pixbuf_get_file_info(out.c_str(), nullptr, nullptr);
        ASSERT_NE(format, nullptr);
        gchar* name = gdk_pixbuf_format_get_name(format);
        EXPECT_STREQ(name, "png");
        g_free(name);
        EXPECT_EQ(gdk_pixbuf_get_width(t), 64);
        EXPECT_EQ(gdk_pixbuf_get_height(t), 40);
        const int channels = gdk_pixbuf_get_n_channels(t);
        const guchar* row = gdk_pixbuf_read_pixels(t) + static_cast<ptrdiff_t>(gdk_pixbuf_get_rowstride(t)) * 20;
        const guchar* left = row + channels * 4;
        const guchar* right = row + channels * 60;
        EXPECT_TRUE(left[0] == 255 && left[1] == 0 && left[2] == 0)
            << "have " << int{left[0]} << "," << int{left[1]} << "," << int{left[2]} << ", want red";
        EXPECT_TRUE(right[0] == 0 && right[1] == 0 && right[2] == 255)
            << "have " << int{right[0]} << "," << int{right[1]} << "," << int{right[2]} << ", want blue";
    }
}

// --- Installing ---

// A staged install (DESTDIR, as packages are built) puts the module under the stage in
// gdk-pixbuf's loader folder, and leaves gdk-pixbuf's loader cache to the installed system.
TEST(Install, StagedPutsTheModuleInTheLoaderFolderAndLeavesTheCache) {
    TempDir dir;
    const std::string stage = dir / "stage";
    const ProcessResult r = RunProcess({"env", "DESTDIR=" + stage, "cmake", "--install", ESCGP_BINARY_DIR,
                                        "--component", "gdk-pixbuf-loader"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    const std::string module = stage + ESCGP_GDK_PIXBUF_MODULEDIR "/libpixbufloader-kvx.so";
    ASSERT_TRUE(std::filesystem::is_regular_file(module)) << r.output;
    EXPECT_EQ(escgp::test::ReadFile(module), escgp::test::ReadFile(ESCGP_PIXBUF_MODULE));
    EXPECT_NE(r.output.find("DESTDIR is set: gdk-pixbuf's loader cache is left"), std::string::npos) << r.output;
    // nothing else is staged: no cache file beside the module
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator{stage}) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

}  // namespace
