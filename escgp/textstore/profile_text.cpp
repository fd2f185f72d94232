// The text form of a profile file: see profile_text.h.
#include "textstore/profile_text.h"

#include <cstdint>

namespace escgp::profile {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Names may not hold the bytes that frame them on their line; values run to the line end,
// so only the escape byte itself and what is not printable ASCII are escaped in them.
bool Literal(uint8_t b, bool name) {
    if (b < 0x20 || b > 0x7E || b == '\\') return false;
    return !(name && (b == '[' || b == ']' || b == '='));
}

void AppendEscaped(std::string& out, std::string_view bytes, bool name) {
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (Literal(b, name)) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes the escaped text stands for; nothing when it holds a byte that would have
// been escaped or an escape that is cut short or not hexadecimal.
std::optional<std::string> Unescape(std::string_view text, bool name) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b != '\\') {
            if (!Literal(b, name)) return std::nullopt;
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 4 || text[i + 1] != 'x') return std::nullopt;
        const int high = HexValue(text[i + 2]);
        const int low = HexValue(text[i + 3]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
        i += 3;
    }
    return out;
}

}  // namespace

std::string Format(const Profile& profile) {
    std::string out;
    for (const auto& [app, keys] : profile) {
        if (!out.empty()) out.push_back('\n');
        out.push_back('[');
        AppendEscaped(out, app, true);
        out += "]\n";
        for (const auto& [key, value] : keys) {
            AppendEscaped(out, key, true);
            out.push_back('=');
            AppendEscaped(out, value, false);
            out.push_back('\n');
        }
    }
    return out;
}

std::optional<Profile> Parse(std::string_view text) {
    Profile profile;
    Section* section = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.size() < 3 || line.back() != ']') return std::nullopt;
            auto app = Unescape(line.substr(1, line.size() - 2), true);
            if (!app) return std::nullopt;
            section = &profile[*app];
            continue;
        }
        const size_t equals = line.find('=');
        if (!section || equals == 0 || equals == std::string_view::npos) return std::nullopt;
        auto key = Unescape(line.substr(0, equals), true);
        auto value = Unescape(line.substr(equals + 1), false);
        if (!key || !value) return std::nullopt;
        (*section)[*key] = std::move(*value);
    }
    return profile;
}

}  // namespace escgp::profile
