// `kvxtool batch`: many files and folders converted on several threads, with a progress bar
// on a terminal, plain lines otherwise, and a summary of every failure at the end.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/convert.h"
#include "escgp/mmio.h"

// libimagequant parallelises with OpenMP; a batch already runs one file per thread, so each
// worker asks for a single OpenMP thread (when the runtime is loaded at all).
extern "C" void omp_set_num_threads(int) __attribute__((weak));

namespace kvxtool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct BatchOptions {
    std::vector<std::string> inputs;
    std::string to = "png";
    std::string out;
    bool recursive = false;
    unsigned jobs = 0;
    bool force = false;
    uint32_t quality = 0;
    bool optimal = false;
    bool noDither = false;
    bool sandbox = false;
    bool reduceColours = false;
    bool allowIncomplete = false;
};

struct Job {
    std::string source;
    std::string destination;
    std::string failure;  // set when the job fails (or cannot even start)
    bool done = false;
    bool skipped = false;  // the destination existed and --force was not given
    std::vector<std::string> warnings;  // what the output leaves out of the source
};

// The signal that asked the batch to stop (SIGINT, SIGTERM or SIGHUP), or 0.
std::atomic<int> gStop{0};

void OnStopSignal(int signal) { gStop.store(signal); }

// The signals that stop a batch the way Ctrl-C does: a terminal closed (SIGHUP) and the
// system or a service manager asking the program to end (SIGTERM) deserve the same care.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the stop handler for kStopSignals and restores the previous actions when it goes.
class StopSignals {
public:
    StopSignals() {
        gStop.store(0);
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        // A second signal finds the default action back in place and ends the program at
        // once; the file in hand has no name yet, so nothing is left behind.
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &previous_[i]);
    }
    ~StopSignals() {
        for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction previous_[std::size(kStopSignals)] {};
};

std::string WithExtension(const fs::path& relative, const std::string& extension) {
    fs::path p = relative;
    p.replace_extension(extension);
    return p.string();
}

// The output folder as the file system names it, so that a walk can recognise it under any
// spelling; empty without --out.
fs::path CanonicalOut(const BatchOptions& options) {
    if (options.out.empty()) return {};
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(options.out, ec);
    return ec ? fs::path{} : canonical;
}

// Every file to convert, in a stable order, with its destination. A walk does not enter the
// output folder (the results of an earlier run are no input) unless it is the walk's root.
std::vector<Job> PlanJobs(const BatchOptions& options, const std::string& extension) {
    std::vector<Job> jobs;
    const fs::path out = CanonicalOut(options);
    const auto isOut = [&](const fs::path& folder) {
        std::error_code e;
        return !out.empty() && fs::weakly_canonical(folder, e) == out && !e;
    };
    auto add = [&](const fs::path& file, const fs::path& relative) {
        Job job;
        job.source = file.string();
        const fs::path base = options.out.empty() ? file.parent_path() : fs::path{options.out} / relative.parent_path();
        job.destination = (base / fs::path{WithExtension(relative.filename(), extension)}).string();
        jobs.push_back(std::move(job));
    };
    for (const std::string& input : options.inputs) {
        std::error_code ec;
        const fs::file_status status = fs::status(input, ec);
        if (ec || !fs::exists(status)) {
            jobs.push_back({input, {}, "no such file or folder", false, false, {}});
            continue;
        }
        if (!fs::is_directory(status)) {
            add(input, fs::path{input}.filename());
            continue;
        }
        std::vector<fs::path> found;
        const auto visit = [&](const fs::directory_entry& entry) {
            std::error_code e;
            if (entry.is_regular_file(e) && IsPictureExtension(entry.path().string())) found.push_back(entry.path());
        };
        const auto opts = fs::directory_options::skip_permission_denied;
        if (options.recursive) {
            for (auto it = fs::recursive_directory_iterator(input, opts, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                std::error_code e;
                if (it->is_directory(e) && isOut(it->path())) {
                    it.disable_recursion_pending();
                    continue;
                }
                visit(*it);
            }
        } else {
            for (auto it = fs::directory_iterator(input, opts, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                visit(*it);
        }
        if (ec) {
            jobs.push_back({input, {}, "cannot list the folder: " + ec.message(), false, false, {}});
            continue;
        }
        std::sort(found.begin(), found.end());
        for (const fs::path& file : found) add(file, file.lexically_relative(input));
    }
    // Two sources that would write the same file: the first keeps it.
    std::map<std::string, std::string> claimed;
    for (Job& job : jobs) {
        if (!job.failure.empty()) continue;
        const std::string key = fs::path{job.destination}.lexically_normal().string();
        const auto [it, fresh] = claimed.emplace(key, job.source);
        if (!fresh) job.failure = "converts to " + job.destination + ", as " + it->second + " does";
    }
    return jobs;
}

// Converts one file in a child process that confines itself once the file is read and the
// output open (ConvertSettings::sandbox); its reason for a failure comes back through a
// pipe. The parent's threads do nothing in the library while children start, so no lock
// of it is held at the fork.
bool ConvertInChild(const Job& job, FOURCC code, const ConvertSettings& settings, std::string* failure) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *failure = std::string{"cannot start the sandboxed conversion: "} + std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        *failure = std::string{"cannot start the sandboxed conversion: "} + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        // One thread: the sandbox refuses new ones, and the parent runs the children side by side.
        EscGpMmioSetCoderThreads(1);
        if (omp_set_num_threads) omp_set_num_threads(1);
        ConvertSettings confined = settings;
        confined.sandbox = true;
        std::string file, reason;
        const bool ok = ConvertFile(job.source, job.destination, code, confined, &file, &reason);
        const std::string message = ok ? std::string{} : file == job.source ? reason : file + ": " + reason;
        for (size_t at = 0; at < message.size();) {
            const ssize_t n = ::write(fds[1], message.data() + at, message.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(ok ? 0 : 1);  // nothing of the parent's to tidy up
    }
    ::close(fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        message.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status))
        *failure = message.empty() ? "cannot be converted" : message;
    else
        *failure = std::string{"the sandboxed conversion ended by signal "} +
                   std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) +
                   (message.empty() ? "" : " (" + message + ")");
    return false;
}

class Progress {
public:
    Progress(size_t total, bool terminal) : total_(total), terminal_(terminal), start_(Clock::now()) {}

    void Finished(const Job& job) {
        std::lock_guard lock{mutex_};
        ++done_;
        for (const std::string& warning : job.warnings) {
            if (terminal_) std::fputs("\r\033[K", stdout);
            ReportError(job.source, "warning: " + warning);
        }
        if (!job.failure.empty()) {
            ++failed_;
            if (terminal_) std::fputs("\r\033[K", stdout);
            ReportError(job.source, job.failure);
        } else if (!terminal_ && !Quiet()) {
            std::printf(job.skipped ? "%s -> %s exists: skipped\n" : "%s -> %s\n", job.source.c_str(),
                        job.destination.c_str());
            std::fflush(stdout);  // a line per file as it happens, through pipes too
        }
        if (terminal_ && !Quiet()) Draw(job.failure.empty() ? job.source : std::string{});
    }

    // The closing lines: the counts on standard output, each failure on standard error.
    void Summary(const std::vector<Job>& jobs) {
        std::lock_guard lock{mutex_};
        if (terminal_) std::fputs("\r\033[K", stdout);
        const double seconds = Seconds();
        size_t converted = 0, existing = 0, failed = 0, notStarted = 0;
        for (const Job& job : jobs) {
            if (!job.done) ++notStarted;
            else if (job.skipped) ++existing;
            else if (job.failure.empty()) ++converted;
            else ++failed;
        }
        if (!Quiet()) {
            std::printf("%zu converted, ", converted);
            if (existing) std::printf("%zu skipped (they exist; --force replaces them), ", existing);
            std::printf("%zu failed", failed);
            if (notStarted) std::printf(", %zu not started (interrupted)", notStarted);
            std::printf(" in %.1f s (%.1f files/s)\n", seconds, seconds > 0 ? static_cast<double>(converted) / seconds : 0.0);
            std::fflush(stdout);
        }
        if (failed == 0) return;
        std::string text = "Failed (" + std::to_string(failed) + "):\n";
        for (const Job& job : jobs)
            if (job.done && !job.failure.empty()) text += "  " + job.source + ": " + job.failure + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }

private:
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    void Draw(const std::string& current) {
        const auto now = Clock::now();
        if (done_ != total_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        winsize ws{};
        const int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
        const double rate = static_cast<double>(done_) / std::max(Seconds(), 1e-3);
        char counts[96];
        std::snprintf(counts, sizeof counts, " %zu/%zu  %.1f files/s%s", done_, total_, rate,
                      failed_ ? (", " + std::to_string(failed_) + " failed").c_str() : "");
        const int barWidth = std::clamp(columns / 3, 10, 40);
        const int filled = total_ ? static_cast<int>(done_ * static_cast<size_t>(barWidth) / total_) : barWidth;
        std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                           std::string(static_cast<size_t>(barWidth - filled), '.') + "]" + counts;
        const int room = columns - 1 - static_cast<int>(line.size()) - 2;
        if (!current.empty() && room > 8) {
            std::string name = current;
            if (static_cast<int>(name.size()) > room) name = "..." + name.substr(name.size() - static_cast<size_t>(room - 3));
            line += "  " + name;
        }
        std::printf("\r\033[K%s", line.c_str());
        std::fflush(stdout);
    }

    std::mutex mutex_;
    size_t total_;
    size_t done_ = 0;
    size_t failed_ = 0;
    bool terminal_;
    Clock::time_point start_;
    Clock::time_point lastDraw_{};
};

int RunBatch(const BatchOptions& options, const GlobalOptions& global) {
    std::string extension = options.to;
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    const FOURCC code = OutputFormatFor("x." + extension);
    if (extension.empty() || code == 0) {
        ReportError("--to " + options.to, "names no format kvxtool writes (" + KnownOutputExtensions() + ")");
        return 2;
    }
    if (!options.out.empty()) {
        std::error_code ec;
        fs::create_directories(options.out, ec);
        if (!fs::is_directory(options.out, ec)) {
            ReportError(options.out, "cannot be made a folder for the output");
            return 1;
        }
    }
    std::vector<Job> jobs = PlanJobs(options, "." + extension);
    if (jobs.empty()) {
        ReportError("no pictures found in the given folders");
        return 1;
    }

    ConvertSettings settings =
        MakeConvertSettings(options.quality, options.optimal, options.noDither, global.maxPixels);
    settings.reduceColours = options.reduceColours;
    WarnUnusedOptions(code, settings);
    settings.allowIncomplete = options.allowIncomplete;

    const unsigned threads = std::max(1u, std::min<unsigned>(
        options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency()),
        static_cast<unsigned>(jobs.size())));
    Progress progress{jobs.size(), isatty(STDOUT_FILENO) == 1};
    // Several files at once keep the cores busy; a writer coding one large picture on
    // several threads as well would only crowd them.
    if (threads > 1) EscGpMmioSetCoderThreads(1);

    // Ctrl-C, SIGTERM and SIGHUP let the files in hand finish (no half-written file stays
    // behind) and start no more; a second one ends the program at once.
    std::optional<StopSignals> stopSignals{std::in_place};

    std::atomic<size_t> next{0};
    const auto work = [&] {
        if (threads > 1 && omp_set_num_threads) omp_set_num_threads(1);
        for (size_t i; !gStop.load() && (i = next.fetch_add(1)) < jobs.size();) {
            Job& job = jobs[i];
            if (job.failure.empty()) {
                std::error_code ec;
                const fs::path folder = fs::path{job.destination}.parent_path();
                if (!folder.empty()) fs::create_directories(folder, ec);  // another thread may race: harmless
                // Kept, so that running an interrupted batch again takes up where it stopped.
                if (!options.force && fs::exists(fs::symlink_status(job.destination, ec))) {
                    job.skipped = true;
                } else if (options.sandbox) {
                    ConvertInChild(job, code, settings, &job.failure);
                } else {
                    std::string file, reason;
                    if (!ConvertFile(job.source, job.destination, code, settings, &file, &reason, &job.warnings))
                        job.failure = file == job.source ? reason : file + ": " + reason;
                }
            }
            job.done = true;
            progress.Finished(job);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();

    progress.Summary(jobs);
    stopSignals.reset();  // a signal during the summary still counts as a stop
    // Stopped by a signal: the shell's code for it (130 for Ctrl-C, 143 for SIGTERM, 129 for
    // SIGHUP), so that scripts see the run was cut short.
    if (const int signal = gStop.load(); signal != 0) return 128 + signal;
    const bool all = std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.done && j.failure.empty(); });
    return all ? 0 : 1;
}

}  // namespace

void AddBatchCommand(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    auto options = std::make_shared<BatchOptions>();
    CLI::App* sub = app.add_subcommand(
        "batch", "Convert many files and folders of pictures on several threads");
    sub->add_option("INPUT", options->inputs, "Picture files and folders")->required();
    sub->add_option("--to", options->to, "Output format by extension (default png)");
    sub->add_option("--out", options->out, "Folder for the results (made when missing)");
    sub->add_flag("-r,--recursive", options->recursive, "Take pictures from sub-folders too");
    sub->add_option("-j,--jobs", options->jobs, "Threads (default: all cores)")->check(CLI::Range(1u, 1024u));
    sub->add_flag("--force", options->force, "Replace files that exist");
    sub->add_option("--quality", options->quality, "JPEG quality, 1 to 100 (default 90)")->check(CLI::Range(1, 100));
    sub->add_flag("--optimal", options->optimal, "KVX/KVZ: the optimal parse");
    sub->add_flag("--no-dither", options->noDither, "GIF/KVX: no dithering when colours are reduced");
    sub->add_flag("--sandbox", options->sandbox,
                  "Convert each file in a child process whose decoding runs under a seccomp filter");
    sub->add_flag("--reduce-colours", options->reduceColours,
                  "KVX/KVZ: a palettised picture that does not fit merges its least used colours");
    sub->add_flag("--allow-incomplete", options->allowIncomplete,
                  "Convert pictures whose data ends early or is damaged too (refused by default)");
    sub->footer(
        "\nA folder gives the pictures directly inside it (with -r, those in every sub-folder\n"
        "too). With --out DIR the sub-folder structure is kept under DIR; without it each result\n"
        "lands beside its source; the output folder is never read as input. Existing results\n"
        "are skipped (and counted), so an interrupted batch resumes when run again; --force\n"
        "replaces them. Failures do not stop the run; the summary lists each one. Exit code 0\n"
        "when no file failed. Pictures whose data ends early or is damaged fail unless\n"
        "--allow-incomplete is given; alpha and further GIF frames left out are warned about.\n"
        "Ctrl-C, SIGTERM and SIGHUP finish the files in hand and start no more (exit 130, 143,\n"
        "129); a second one ends the run at once, leaving no partial file. --sandbox confines\n"
        "each file's decoding as thumbnail does (for untrusted archives).\n" +
        Examples({"kvxtool batch --to png --out converted -r archive/",
                          "kvxtool batch -j 2 --to jpg --quality 85 a.kvx b.kvz"}));
    commands.push_back({sub, [options, &global] { return RunBatch(*options, global); }});
}

}  // namespace kvxtool
