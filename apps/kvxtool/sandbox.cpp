#include "apps/kvxtool/sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

namespace kvxtool {
namespace {

// A call outside the filter's list: say which, and end with the failure code. Only
// async-signal-safe calls here (write and _exit are on the list).
void OnForbiddenCall(int, siginfo_t* info, void*) {
    char line[160] = "kvxtool: the sandbox stopped a forbidden system call (";
    const char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, info->si_syscall);
    char number[16];
    if (!name) {
        int n = info->si_syscall, i = sizeof number - 1;
        number[i] = '\0';
        do number[--i] = static_cast<char>('0' + n % 10); while ((n /= 10) > 0 && i > 0);
        name = number + i;
    }
    strncat(line, name, sizeof line - strlen(line) - 3);
    strcat(line, ")\n");
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, strlen(line));
    ::_exit(1);
}

struct FilterReleaser {
    void operator()(void* ctx) const noexcept { seccomp_release(ctx); }
};

// Calls a decoder, a writer, the C library's allocator and stdio make.
constexpr int kAllowed[] = {
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
    SCMP_SYS(pwrite64), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(munmap),
    SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(exit),
    SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(getrandom),
    SCMP_SYS(clock_gettime), SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(sched_yield),
    SCMP_SYS(fsync), SCMP_SYS(fdatasync),
    // Giving the finished output its name: the unnamed file linked into place, or linked
    // under a temporary name and renamed over the file it replaces.
    SCMP_SYS(linkat), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
};

// Calls that fail with EPERM, so that the code making them reports an ordinary error.
constexpr int kRefused[] = {
    SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(socket),
    SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen), SCMP_SYS(accept),
    SCMP_SYS(accept4), SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(execve), SCMP_SYS(execveat),
    SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(ptrace),
    SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rmdir),
    SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(link), SCMP_SYS(chmod), SCMP_SYS(fchmodat),
    SCMP_SYS(truncate), SCMP_SYS(ioctl), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(statx),
    SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
    SCMP_SYS(readlinkat),
};

}  // namespace

bool EnterSandbox(std::string* reason) {
    struct sigaction action {};
    action.sa_sigaction = OnForbiddenCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) {
        *reason = "cannot set up the sandbox: " + std::string{std::strerror(errno)};
        return false;
    }
    const std::unique_ptr<void, FilterReleaser> ctx{seccomp_init(SCMP_ACT_TRAP)};
    if (!ctx) {
        *reason = "cannot set up the sandbox";
        return false;
    }
    int rc = 0;
    for (const int call : kAllowed) rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, call, 0);
    for (const int call : kRefused) rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), call, 0);
    // Memory, but never executable memory: a decoder has no reason to make code.
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // fstat through newfstatat on an open descriptor, never a path.
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1, SCMP_A3(SCMP_CMP_EQ, AT_EMPTY_PATH));
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(newfstatat), 1, SCMP_A3(SCMP_CMP_NE, AT_EMPTY_PATH));
    // abort() on a broken internal check signals the process itself.
    const auto self = static_cast<scmp_datum_t>(::getpid());
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self));
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self));
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), 0);
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer probes whether memory is readable by writing it into a pipe,
    // and gives signal handlers a stack of their own.
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 0);
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(pipe2), 0);
    rc = rc ? rc : seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(pipe), 0);
#endif
    if (rc == 0) rc = seccomp_load(ctx.get());
    if (rc != 0) {
        *reason = "cannot confine the decoding (seccomp): " + std::string{std::strerror(-rc)};
        return false;
    }
    return true;
}

}  // namespace kvxtool
