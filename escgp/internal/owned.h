// Owners inside the library: the public ones (escgp/escgp.hpp) and a POSIX file descriptor.
#pragma once

#include "escgp/escgp.hpp"

namespace escgp {

// Closes a file descriptor (atomic_file.cpp); what close reports is of no use here.
void CloseFd(int fd) noexcept;

// A POSIX file descriptor, closed on every path; -1 is none.
using UniqueFd = UniqueHandle<int, CloseFd, -1>;

}  // namespace escgp
