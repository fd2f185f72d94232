// kvxtool: the image library from the command line.
#include <cstdio>
#include <exception>
#include <string>

#include "apps/kvxtool/commands.h"

namespace kvxtool {

namespace {

// Gives 2 for a wrong command line, 0 for help and version, and otherwise whatever the command's
// run() returns. The Add calls receive global before anything is parsed; its limits are filled in
// between parse and run().
int Main(int argc, char** argv) {
    InstallQuietNotifyHook();
    GlobalOptions global;
    // Both limits stay text until after parsing, so empty means the option was not given and a bad
    // value gets the program's own message.
    std::string maxPixels;
    std::string maxMemory;
    bool quiet = false, verbose = false;

    CLI::App app{"kvxtool: KVX and KVZ pictures and the EscGp image library from the command line.", "kvxtool"};
    app.require_subcommand(1);
    // Lets a command hand options it doesn't know up to the program, so `kvxtool info -q
    // photo.kvx` works. Subcommands inherit the setting when they are created, so it has to come
    // before the Add calls.
    app.fallthrough();
    app.set_version_flag("--version", "kvxtool " KVXTOOL_VERSION);
    app.add_option("--max-pixels", maxPixels,
                   "Refuse pictures with more pixels than this, before any memory is taken for "
                   "them: a count or WIDTHxHEIGHT (default 16384x16384)");
    app.add_option("--max-memory", maxMemory,
                   "Refuse pictures that would need more memory than this, before taking it: "
                   "MiB, or a size with K, M or G (default 1G; thumbnail 256M)");
    app.add_flag("-q,--quiet", quiet, "Only results and errors: no progress, summaries or warnings");
    app.add_flag("-v,--verbose", verbose, "A line on standard error for every file read and written");
    app.footer(Examples({"kvxtool info photo.kvx", "kvxtool convert photo.kvx photo.png",
                         "kvxtool batch --to png --out converted -r archive/",
                         "kvxtool help convert"}));

    Commands commands;
    AddInfoCommand(app, commands, global);
    AddConvertCommand(app, commands, global);
    AddBatchCommand(app, commands, global);
    AddThumbnailCommand(app, commands, global);
    AddEditCommands(app, commands, global);
    AddDrawCommands(app, commands, global);

    // Appends to the footer each command already has, so this must follow all the Add calls.
    for (const Command& c : commands)
        c.app->footer(c.app->get_footer() +
                      "\nEvery command takes --max-pixels N or WIDTHxHEIGHT (default 16384x16384),\n"
                      "--max-memory SIZE (default 1G; thumbnail 256M), -q (results and errors only)\n"
                      "and -v (every file read and written).\n");

    // Bare `kvxtool` lists the commands (a wrong command line all the same); `kvxtool help`
    // does so as an answer, and `kvxtool help COMMAND` shows that command's help.
    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return 2;
    }
    // Handled before the parser runs, and only as the very first argument: `kvxtool -q help` goes
    // to the parser instead.
    if (std::string{argv[1]} == "help") {
        if (argc == 2) {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
        for (const Command& c : commands)
            if (c.app->get_name() == argv[2]) {
                std::fputs(c.app->help("kvxtool").c_str(), stdout);
                return 0;
            }
        ReportError(std::string{"help "} + argv[2] + ": no such command (see kvxtool help)");
        return 2;
    }

    // CLI11 derives its help and version exceptions from ParseError, so their handlers must stand
    // ahead of the general one; otherwise `--help` would end as an error with code 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // The help of the command named, or the program's.
        std::string text = app.help();
        for (const Command& c : commands)
            if (c.app->parsed()) text = c.app->help("kvxtool");
        std::fputs(text.c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        // Points at the closest help: a bad option after `convert` gives "(see kvxtool convert
        // --help)", one before any command gives "(see kvxtool --help)".
        std::string which = "kvxtool";
        for (const Command& c : commands)
            if (c.app->parsed()) which += " " + c.app->get_name();
        ReportError(std::string{e.what()} + " (see " + which + " --help)");
        return 2;
    }
    SetTalk(quiet, verbose);
    if (!maxPixels.empty()) {
        const auto parsed = ParsePixelCount(maxPixels);
        if (!parsed) {
            ReportError("--max-pixels " + maxPixels + ": give a pixel count or WIDTHxHEIGHT");
            return 2;
        }
        global.maxPixels = *parsed;
    }
    if (!maxMemory.empty()) {
        const auto parsed = ParseMemorySize(maxMemory);
        if (!parsed) {
            ReportError("--max-memory " + maxMemory + ": give a size of at least 1 MiB, as 512M or 2G");
            return 2;
        }
        global.maxMemory = *parsed;
    }
    // require_subcommand(1) lets exactly one command through parse, so the first parsed one is the
    // one to run.
    for (const Command& c : commands) {
        if (!c.app->parsed()) continue;
        // A maxMemory of 0 stands for "not given", which leaves the choice of default to the
        // command. The budget is set before run() so that it is in force when the command starts.
        const uint64_t fallback = c.app->get_name() == "thumbnail" ? kDefaultThumbnailMemory : kDefaultMaxMemory;
        SetMemoryBudget(global.maxMemory != 0 ? global.maxMemory : fallback);
        return c.run();
    }
    return 2;
}

}  // namespace
}  // namespace kvxtool

// Exceptions that Main does not handle itself end here with code 1, which keeps failures at work
// apart from the 2 of a wrong command line.
int main(int argc, char** argv) {
    try {
        return kvxtool::Main(argc, argv);
    } catch (const std::exception& e) {
        kvxtool::ReportError(e.what());
        return 1;
    }
}
