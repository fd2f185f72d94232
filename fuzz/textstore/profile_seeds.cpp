// Writes the profile fuzz target's seed corpus into the folder named by argv[1]: profiles
// written by the profile store itself (names and values of every kind of byte, several
// applications), and texts the store never writes (blank lines, lower-case
// escapes, a repeated application, a line cut short, a broken escape).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "escgp/text_store.h"
#include "seed_files.h"

namespace {

struct Entry {
    std::string app, key, value;
};

bool WriteProfile(const std::string& path, const std::vector<Entry>& entries) {
    std::remove(path.c_str());
    const HINI hini = EscGpProfileOpen(nullptr, path.c_str());
    if (hini == ESCGP_NULLHANDLE) return false;
    bool ok = true;
    for (const Entry& e : entries)
        ok = EscGpProfileWriteData(hini, e.app.c_str(), e.key.c_str(), e.value.data(),
                                   static_cast<uint32_t>(e.value.size())) == 1 && ok;
    return EscGpProfileClose(hini) == 0 && ok;
}

bool WriteText(const std::string& path, const std::string& text) {
    return escgp::fuzz::SaveFile(path, {text.begin(), text.end()});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: profile_seeds FOLDER\n");
        return 2;
    }
    const std::string dir = std::string{argv[1]} + "/";
    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
    const uint8_t length[4] = {7, 0, 0, 0};
    bool ok = WriteProfile(dir + "cache.ini", {{"GREETING", "STR", "Hello, world"},
                                               {"GREETING", "LEN", std::string{reinterpret_cast<const char*>(length), 4}},
                                               {"FILES_00001_00000", "STR", "C:\\PICTURES\\A.KVX"}});
    ok = WriteProfile(dir + "escapes.ini", {{"a[b]=c", "k=\\v", everyByte}, {"line\nend", "tab\there", "\r\n"}}) && ok;
    ok = WriteProfile(dir + "empty_value.ini", {{"App", "Key", ""}, {"App", "Other", "x"}}) && ok;
    ok = WriteText(dir + "blank_lines.ini", "\n[A]\n\nk=v\n\n[B]\nx=\\x41\\x7e\\x00\n") && ok;
    ok = WriteText(dir + "repeated.ini", "[A]\nk=1\n[B]\nk=2\n[A]\nk=3\nj=4\n") && ok;
    ok = WriteText(dir + "cut_short.ini", "[A]\nk=v") && ok;
    ok = WriteText(dir + "bad_escape.ini", "[A]\nk=\\x4G\n") && ok;
    if (!ok) std::fprintf(stderr, "profile_seeds: cannot write the seeds into %s\n", argv[1]);
    return ok ? 0 : 1;
}
