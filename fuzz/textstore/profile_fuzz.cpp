// Holds the profile file's parser to its writer, two ways on every input.
// - The bytes as a profile's text: a text that parses is written back as lines of printable
//   ASCII that parse to the same profile, and writing that profile again gives the same text.
// - The bytes as a profile's entries (application, key and value, each a length byte and
//   that many bytes; empty names skipped, as the store refuses them): written as text and
//   parsed back, they are the same entries, whatever bytes the names and values hold.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "reader_fuzz.h"
#include "textstore/profile_text.h"

namespace {

using escgp::profile::Format;
using escgp::profile::Parse;
using escgp::profile::Profile;

constexpr size_t kMaxInput = 1 << 16;

bool PrintableLines(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<uint8_t>(c);
        return b == '\n' || (b >= 0x20 && b <= 0x7E);
    });
}

void TextRoundTrip(std::string_view bytes) {
    const auto parsed = Parse(bytes);
    if (!parsed) return;
    const std::string text = Format(*parsed);
    ESCGP_FUZZ_CHECK(PrintableLines(text));
    const auto again = Parse(text);
    ESCGP_FUZZ_CHECK(again && *again == *parsed);
    ESCGP_FUZZ_CHECK(Format(*again) == text);
}

void EntriesRoundTrip(std::string_view bytes) {
    const auto take = [&bytes]() {
        if (bytes.empty()) return std::string{};
        const size_t n = std::min<size_t>(static_cast<uint8_t>(bytes.front()), bytes.size() - 1);
        std::string field{bytes.substr(1, n)};
        bytes.remove_prefix(1 + n);
        return field;
    };
    Profile profile;
    while (!bytes.empty()) {
        std::string app = take();
        std::string key = take();
        std::string value = take();
        if (!app.empty() && !key.empty()) profile[std::move(app)][std::move(key)] = std::move(value);
    }
    const std::string text = Format(profile);
    ESCGP_FUZZ_CHECK(PrintableLines(text));
    const auto parsed = Parse(text);
    ESCGP_FUZZ_CHECK(parsed && *parsed == profile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string_view bytes{reinterpret_cast<const char*>(data), size};
    TextRoundTrip(bytes);
    EntriesRoundTrip(bytes);
    return 0;
}
