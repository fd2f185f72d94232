// What the commands' help texts share.
#include <string>

#include "apps/kvxtool/commands.h"

namespace kvxtool {

std::string Examples(std::initializer_list<const char*> lines) {
    std::string text = "\nExample";
    text += lines.size() > 1 ? "s:\n" : ":\n";
    for (const char* line : lines) text += std::string{"  "} + line + "\n";
    return text;
}

}  // namespace kvxtool
