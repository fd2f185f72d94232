/*
 * Checks the text store: a lookup of [KEY] in a .TXT file whose found values are cached in a .INI
 * profile beside it. StoreFiles provides both paths in a fresh folder, Query runs one lookup, and
 * Cached and Cache read or seed the profile through handles of their own. A hit leaves two entries
 * under the upper-cased key: STR with the text and LEN with its length in four bytes, lowest
 * first. Many tests ask twice, or change one file between queries, to show which of the two gave
 * the answer. A query returns 0 for a hit, 1 for a missing key or null store and 2 for a null key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "escgp/text_store.h"
#include "support/test_files.h"

namespace {

using escgp::test::ReadFile;
using escgp::test::TempDir;
using escgp::test::WriteFile;

// Keeps NULs, which the case with a NUL in its text needs.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct StoreCloser {
    // unique_ptr does not call this for a null pointer, so a failed open needs no check here. The
    // close result is dropped; the test of null arguments checks it.
    void operator()(TextStore* store) const { CloseTextStore(store); }
};
using OwnedStore = std::unique_ptr<TextStore, StoreCloser>;

// The two files of a store in a fresh folder: name part "<folder>/MSG", suffix "01".
class StoreFiles {
public:
    std::string name() const { return dir_ / "MSG"; }
    std::string suffix() const { return "01"; }
    // Must stay equal to name() + suffix() + ".TXT", the path the store joins for itself; the same
    // holds for the .INI path below.
    std::string textPath() const { return dir_ / "MSG01.TXT"; }
    std::string profilePath() const { return dir_ / "MSG01.INI"; }
    const TempDir& dir() const { return dir_; }

    void Text(const std::string& content) const { WriteFile(textPath(), Bytes(content)); }
    OwnedStore Open() const {
        return OwnedStore{OpenTextStore(nullptr, name().c_str(), suffix().c_str())};
    }
    // An entry of the store's profile read with a handle of its own; "<none>" when missing.
    std::string Cached(const std::string& app, const std::string& key) const {
        // Opening creates a missing profile, so calling this can itself bring the .INI file into
        // being.
        const HINI hini = EscGpProfileOpen(nullptr, profilePath().c_str());
        uint32_t size = 0;
        std::string value = "<none>";
        if (EscGpProfileQuerySize(hini, app.c_str(), key.c_str(), &size)) {
            // size now serves as the room for the second call, so a value with NULs comes back
            // whole.
            value.assign(size, '\0');
            EscGpProfileQueryData(hini, app.c_str(), key.c_str(), value.data(), &size);
        }
        EscGpProfileClose(hini);
        return value;
    }
    // Tests seed entries with this before opening the store. Results are not checked, so a failed
    // seed shows up as a wrong answer later.
    void Cache(const std::string& app, const std::string& key, const std::string& value) const {
        const HINI hini = EscGpProfileOpen(nullptr, profilePath().c_str());
        EscGpProfileWriteData(hini, app.c_str(), key.c_str(), value.data(),
                              static_cast<uint32_t>(value.size()));
        EscGpProfileClose(hini);
    }

private:
    TempDir dir_;
};

// Le32(3) is 03 00 00 00 and Le32(0xFFFFFFF0) is F0 FF FF FF. The result is four bytes long
// whatever the value, NULs included.
std::string Le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

struct Answer {
    uint32_t result;
    std::string text;
};
// The default size of 4100 exceeds the longest expected value, 3999, so a cut seen with it comes
// from the store's own limit and not from this buffer.
Answer Query(TextStore* store, const std::string& key, uint32_t size = 4100) {
    std::vector<char> buffer(size + 1, '#');
    // The lookup upper-cases the key in place, so it gets a writable copy and the caller's string
    // stays as it was.
    std::vector<char> keyText(key.begin(), key.end());
    keyText.push_back('\0');
    const uint32_t result = QueryTextStore(store, keyText.data(), buffer.data(), size);
    // The search for the terminator stops at size: an unterminated answer comes back with its '#'
    // filler instead of being read past the end.
    return {result, std::string(buffer.data(), strnlen(buffer.data(), size))};
}

TEST(TextStore, LowerCaseKeyFindsValueCachesItAndIsUpperCasedInPlace) {
    StoreFiles files;
    files.Text("[COLOR]\r\nred\r\n");
    const OwnedStore store = files.Open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->cb, 532u);
    EXPECT_STREQ(store->szName, files.name().c_str());
    EXPECT_STREQ(store->szSuffix, "01");
    EXPECT_NE(store->hini, ESCGP_NULLHANDLE);

    // An array and not a pointer to a literal, because the call writes to it.
    char key[] = "color";
    char buffer[16] = {};
    EXPECT_EQ(QueryTextStore(store.get(), key, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "red");
    EXPECT_STREQ(key, "COLOR");
    // The length counts the characters of "red" without a terminator.
    EXPECT_EQ(files.Cached("COLOR", "LEN"), Le32(3));
    EXPECT_EQ(files.Cached("COLOR", "STR"), "red");
}

// For a miss, result is 1 and value is the message put in the buffer. text is a std::string so
// that it can hold a NUL.
struct SectionCase {
    const char* name;
    std::string text;
    const char* key;
    uint32_t result;
    std::string value;
};

// Together the cases fix how a value is cut out. The tag is matched with both brackets, anywhere
// in the text, so "noise[K]value[K2]" gives "value[K2]" for k. After it, tabs and line ends are
// passed over but blanks are kept: "[KEY]\t\r\n\tx" gives "x", and "[KEY] word" gives " word".
// Inside the value a tab is kept, while another control byte ends it, so "ab\x01cd" gives "ab".
// The key is upper-cased but the file is not, so "[color]" is not found. Of 5000 characters, 3999
// are returned.
const SectionCase kSections[] = {
    {"BlankAfterBracketIsKept", "[KEY] word\r\n", "key", 0, " word"},
    {"EmptyLinesSkippedEvenToNextSection", "[A]\r\n\r\n\n[B]\r\nb\r\n", "A", 0, "[B]"},
    {"TabInsideValueKept", "[KEY]\r\none\ttwo \r\n", "KEY", 0, "one\ttwo "},
    {"TabAfterBracketPassedOver", "[KEY]\t\r\n\tx\r\n", "KEY", 0, "x"},
    {"FirstOccurrenceWins", "[K]\r\nfirst\r\n[K]\r\nsecond\r\n", "K", 0, "first"},
    {"TagFoundAnywhere", "noise[K]value[K2]\r\n", "k", 0, "value[K2]"},
    {"OtherControlByteEndsValue", "[K]\r\nab\x01" "cd\r\n", "K", 0, "ab"},
    {"HighBytesAndDeleteKept", "[K]\r\n\x7f\x80\xff!\r\n", "K", 0, "\x7f\x80\xff!"},
    {"ValueAtEndOfFileWithoutLineEnd", "[K]\r\nlast", "K", 0, "last"},
    {"EmptyValueAtEnd", "[K]", "K", 0, ""},
    {"FileKeysMustBeUpperCase", "[color]\r\nred\r\n", "color", 1, "Key: [COLOR]"},
    {"MissingKey", "[A]\r\na\r\n", "nope", 1, "Key: [NOPE]"},
    {"NulEndsTheText", std::string{"[A]\r\na\r\n"} + '\0' + "[B]\r\nb\r\n", "B", 1, "Key: [B]"},
    {"PercentSignsAreText", "[A%S%N%D]\r\n100%s %n\r\n", "a%s%n%d", 0, "100%s %n"},
    {"MissingPercentKeyIsNotAFormat", "[A]\r\na\r\n", "x%s%n%p", 1, "Key: [X%S%N%P]"},
    {"ValueLongerThanWorkingBufferIsCut", "[K]\r\n" + std::string(5000, 'x'), "K", 0,
     std::string(3999, 'x')},
};

// Found by googletest through the type's namespace, so it must stay beside SectionCase. It prints
// the name instead of the struct's raw bytes.
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class Sections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(Sections, ValueAsTheFileFormatSays) {
    const SectionCase& c = GetParam();
    StoreFiles files;
    files.Text(c.text);
    const OwnedStore store = files.Open();
    ASSERT_NE(store, nullptr);
    // The profile is still empty here, so this answer comes from the text file.
    const Answer first = Query(store.get(), c.key);
    EXPECT_EQ(first.result, c.result);
    EXPECT_EQ(first.text, c.value);
    // A found value is cached: asked again it comes back the same, now from the profile.
    const Answer second = Query(store.get(), c.key);
    EXPECT_EQ(second.result, c.result);
    EXPECT_EQ(second.text, c.value);

    std::string upper = c.key;
    // Changes a to z alone, whatever the locale: "a%s%n%d" becomes "A%S%N%D", the name the cached
    // entries are filed under.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char ch) { return ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch; });
    if (c.result == 0) {
        // This holds for an empty value too: both entries exist, STR with no bytes and LEN with 0.
        EXPECT_EQ(files.Cached(upper, "STR"), c.value);
        EXPECT_EQ(files.Cached(upper, "LEN"), Le32(static_cast<uint32_t>(c.value.size())));
    } else {
        // Opening the store has created the profile file, so the check is for no content, not for
        // no file.
        EXPECT_TRUE(ReadFile(files.profilePath()).empty()) << "a missing key wrote to the profile";
    }
}

// googletest needs these names to be unique and made of letters, digits or underscores. The outer
// param is its info object, the inner one the SectionCase.
INSTANTIATE_TEST_SUITE_P(Texts, Sections, ::testing::ValuesIn(kSections),
                         [](const auto& param) { return std::string{param.param.name}; });

TEST(TextStore, CachedValueOutlivesChangesToTheTextFile) {
    StoreFiles files;
    files.Text("[K]\r\nold\r\n");
    // The temporary store lives to the end of this statement, so it is closed before the text
    // changes.
    EXPECT_EQ(Query(files.Open().get(), "K").text, "old");
    files.Text("[K]\r\nnew\r\n[L]\r\nl\r\n");
    const OwnedStore store = files.Open();
    EXPECT_EQ(Query(store.get(), "K").text, "old");
    // Done after the store is open, since opening one without its text file fails.
    std::filesystem::remove(files.textPath());
    const Answer cached = Query(store.get(), "K");
    EXPECT_EQ(cached.result, 0u);
    EXPECT_EQ(cached.text, "old");
    const Answer gone = Query(store.get(), "L");  // not cached and the file is gone
    EXPECT_EQ(gone.result, 1u);
    EXPECT_EQ(gone.text, "Key: [L]");
}

TEST(TextStore, EmptyValueIsNotCachedAndIsReadAgainEachTime) {
    StoreFiles files;
    files.Text("[K]");
    const OwnedStore store = files.Open();
    EXPECT_EQ(Query(store.get(), "K").text, "");
    // The length is stored, yet 0 counts as nothing cached: the next query goes back to the text
    // file.
    EXPECT_EQ(files.Cached("K", "LEN"), Le32(0));
    // Changed while the store is open, so the text has to be read at query time and not kept from
    // the open.
    files.Text("[K]\r\nnow\r\n");
    EXPECT_EQ(Query(store.get(), "K").text, "now");
}

// Every copy into the caller's buffer stops at its size, terminator included; bytes past
// it keep their '#'.
struct BufferCase {
    // Room offered for "abcdef": at 4 there is space for "abc" and the terminator, 7 is the exact
    // fit, 1 holds the terminator alone, and 0 must leave the buffer untouched.
    uint32_t size;
    std::string text;
};
void PrintTo(const BufferCase& c, std::ostream* os) { *os << "size " << c.size; }

class SmallBuffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(SmallBuffers, TextIsCutToFitAndTerminated) {
    const BufferCase& c = GetParam();
    StoreFiles files;
    files.Text("[K]\r\nabcdef\r\n");
    const OwnedStore store = files.Open();
    // The label only names the expected source: the first round finds the value in the text file
    // and caches it, so the second gets it from the profile.
    for (const char* source : {"text file", "profile"}) {
        // The 8 extra bytes are not announced to the call and show any write past the size.
        std::vector<char> buffer(c.size + 8, '#');
        char key[] = "K";
        EXPECT_EQ(QueryTextStore(store.get(), key, buffer.data(), c.size), 0u) << source;
        // With size 0 not even a terminator is written, so reading the buffer as a C string would
        // run off its end.
        if (c.size > 0) {
            EXPECT_EQ(std::string(buffer.data()), c.text) << source;
        }
        EXPECT_TRUE(std::all_of(buffer.begin() + c.size, buffer.end(), [](char b) { return b == '#'; }))
            << source << ": have a write past the buffer's " << c.size << " bytes";
    }
    std::vector<char> buffer(c.size + 8, '#');
    char missing[] = "nope";
    EXPECT_EQ(QueryTextStore(store.get(), missing, buffer.data(), c.size), 1u);
    if (c.size > 0) {
        // The message for a missing key is cut by the same rule: size 7 leaves "Key: [".
        EXPECT_EQ(std::string(buffer.data()), std::string{"Key: [NOPE]"}.substr(0, c.size - 1));
    }
    EXPECT_TRUE(std::all_of(buffer.begin() + c.size, buffer.end(), [](char b) { return b == '#'; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallBuffers,
                         ::testing::Values(BufferCase{0, ""}, BufferCase{1, ""},
                                           BufferCase{4, "abc"}, BufferCase{7, "abcdef"}));

TEST(TextStore, NullArgumentsAndMissingTextFile) {
    StoreFiles files;
    char key[] = "K";
    // Refused calls must leave this text alone.
    char buffer[8] = "keep";
    EXPECT_EQ(QueryTextStore(nullptr, key, buffer, sizeof buffer), 1u);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(CloseTextStore(nullptr), 1u);

    EXPECT_EQ(files.Open(), nullptr) << "opened a store without its text file";
    // Opening a profile creates its file, so a failed store open must not leave one behind.
    EXPECT_FALSE(std::filesystem::exists(files.profilePath()));
    files.Text("[K]\r\nv\r\n");
    EXPECT_EQ(OpenTextStore(nullptr, nullptr, "01"), nullptr);
    EXPECT_EQ(OpenTextStore(nullptr, files.name().c_str(), nullptr), nullptr);
    const OwnedStore store = files.Open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(QueryTextStore(store.get(), nullptr, buffer, sizeof buffer), 2u);
    EXPECT_STREQ(buffer, "keep");
    // release() gives up ownership, so the store is closed once, here, where the result can be
    // seen.
    EXPECT_EQ(CloseTextStore(files.Open().release()), 0u);
}

TEST(TextStore, CheckArgsIsOneWhenEitherPointerIsNull) {
    int a = 0, b = 0;
    // Plain ints will do, because the arguments are tested for null and nothing more.
    EXPECT_EQ(CheckTextStoreArgs(&a, &b), 0u);
    EXPECT_EQ(CheckTextStoreArgs(nullptr, &b), 1u);
    EXPECT_EQ(CheckTextStoreArgs(&a, nullptr), 1u);
    EXPECT_EQ(CheckTextStoreArgs(nullptr, nullptr), 1u);
}

TEST(TextStore, JoinedNameMustFitIn260CharactersWithItsTerminator) {
    TempDir dir;
    const std::string folder = dir.path().string() + "/";
    // name + "01" + ".TXT" of 259 characters opens; one more does not.
    const size_t filler = 259 - folder.size() - 2 - 4;
    // A folder longer than 253 characters would wrap the unsigned subtraction to a huge number,
    // and this stops the test before it builds such a string.
    ASSERT_LT(filler, 256u) << "temporary folder path too long for this test";
    const std::string fits = folder + std::string(filler, 'n');
    const std::string tooLong = folder + std::string(filler + 1, 'n');
    WriteFile(fits + "01.TXT", Bytes("[K]\r\nv\r\n"));
    // This file is really written where the system allows it, so that the refusal below is due to
    // the length and not to a missing text file.
    WriteFile(tooLong + "01.TXT", Bytes("[K]\r\nv\r\n"));

    const OwnedStore store{OpenTextStore(nullptr, fits.c_str(), "01")};
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(std::string(store->szName), fits);
    EXPECT_EQ(Query(store.get(), "K").text, "v");
    EXPECT_EQ(OpenTextStore(nullptr, tooLong.c_str(), "01"), nullptr);
    EXPECT_EQ(OpenTextStore(nullptr, "", std::string(300, 's').c_str()), nullptr);
}

TEST(TextStore, ProfileThatCannotOpenGivesNullHandleAndNothingIsWritten) {
    StoreFiles files;
    files.Text("[K]\r\nv\r\n");
    // A folder in the profile's place makes the profile open fail, while the store must still open
    // and work.
    std::filesystem::create_directory(files.profilePath());
    const OwnedStore store = files.Open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->hini, ESCGP_NULLHANDLE);
    EXPECT_EQ(Query(store.get(), "K").text, "v");
    // With no profile to cache in, the second answer also has to come from the text file.
    EXPECT_EQ(Query(store.get(), "K").text, "v");
    EXPECT_TRUE(std::filesystem::is_empty(files.profilePath()));
}

TEST(TextStore, LengthWithoutItsTextReadsTheTextFileAgain) {
    StoreFiles files;
    files.Text("[K]\r\nfrom file\r\n");
    // The length promises a value of 5 bytes but there is no STR entry, so the query must fall
    // back to the text file and then store the text.
    files.Cache("K", "LEN", Le32(5));
    const OwnedStore store = files.Open();
    const Answer answer = Query(store.get(), "K");
    EXPECT_EQ(answer.result, 0u);
    EXPECT_EQ(answer.text, "from file");
    EXPECT_EQ(files.Cached("K", "STR"), "from file");
}

TEST(TextStore, CachedLengthNeverOutrunsTheBufferOrTheText) {
    StoreFiles files;
    files.Text("[K]\r\nunused\r\n");
    files.Cache("K", "STR", "abc");
    // A length of 4294967280 for a text of 3 bytes. The copy must be bounded by the text and by
    // the buffer: size 64 gives "abc", size 3 gives "ab" and the terminator.
    files.Cache("K", "LEN", Le32(0xFFFFFFF0u));
    const OwnedStore store = files.Open();
    EXPECT_EQ(Query(store.get(), "K", 64).text, "abc");
    EXPECT_EQ(Query(store.get(), "K", 3).text, "ab");
}

TEST(TextStore, ProfileTruncatedMidLineReadsAsEmptyAndIsRebuilt) {
    StoreFiles files;
    files.Text("[COLOR]\r\nred\r\n");
    // The LEN line is whole, but the file stops inside STR without a line feed, so all of it is
    // dropped. An answer of "blu" would mean that part of it was used.
    WriteFile(files.profilePath(), Bytes("[COLOR]\nLEN=\\x04\\x00\\x00\\x00\nSTR=blu"));
    const OwnedStore store = files.Open();
    const Answer answer = Query(store.get(), "COLOR");
    EXPECT_EQ(answer.result, 0u);
    EXPECT_EQ(answer.text, "red");
    EXPECT_EQ(files.Cached("COLOR", "STR"), "red");
    EXPECT_EQ(files.Cached("COLOR", "LEN"), Le32(3));
}

}  // namespace
