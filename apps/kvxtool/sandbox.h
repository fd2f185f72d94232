// Confinement of decoding. Pictures that nobody chose to open (a file manager thumbnails
// every download) are decoded under a seccomp filter that leaves the process only what
// decoding memory already loaded and writing a file already open need: reading and writing
// open descriptors, memory, futexes, the clock, and giving the finished output its name.
// Opening files, sockets and starting programs fail with EPERM, so the program reports
// them as errors; any other system call ends the process with a message on standard error.
#pragma once

#include <string>

namespace kvxtool {

// Installs the filter for the rest of the process's life. False, with the reason, when the
// kernel does not take it (nothing is confined then).
bool EnterSandbox(std::string* reason);

}  // namespace kvxtool
