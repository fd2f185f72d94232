// The examples of the manual pages in doc/man, so that tests run them as the pages show them.
#pragma once

#include <string>
#include <vector>

namespace escgp::test {

// The command lines of the EXAMPLES section of doc/man/<program>.1 that start with the
// program's name, as man shows them: roff requests (.B, .nf, ...) and font changes left
// out, escapes such as \- turned into their characters. Empty (and a failed expectation)
// when the page cannot be read.
std::vector<std::string> ManPageExamples(const std::string& program);

}  // namespace escgp::test
