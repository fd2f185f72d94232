// The commands of kvxtool, one group per file. Each Add... function registers its
// subcommands on the program's parser and, for each, the function that runs it once the
// command line has been parsed; that function returns the exit code.
#pragma once

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/kvxtool/common.h"

namespace kvxtool {

struct Command {
    CLI::App* app;
    std::function<int()> run;
};
using Commands = std::vector<Command>;

void AddInfoCommand(CLI::App& app, Commands& commands, const GlobalOptions& global);
void AddConvertCommand(CLI::App& app, Commands& commands, const GlobalOptions& global);
void AddBatchCommand(CLI::App& app, Commands& commands, const GlobalOptions& global);
void AddThumbnailCommand(CLI::App& app, Commands& commands, const GlobalOptions& global);
void AddEditCommands(CLI::App& app, Commands& commands, const GlobalOptions& global);
void AddDrawCommands(CLI::App& app, Commands& commands, const GlobalOptions& global);

// "Example:" lines for a command's --help.
std::string Examples(std::initializer_list<const char*> lines);

}  // namespace kvxtool
