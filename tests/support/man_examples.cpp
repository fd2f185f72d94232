/*
 * Pulls command lines that can be run out of a manual page's roff source. ManPageExamples walks
 * the page line by line, tracks whether it is inside an examples section, strips the .B request
 * and its quotes, and passes the rest through Printed. The program's name is compared only after
 * that, so a name written with escaped hyphens is matched in its printed form.
 */
#include "support/man_examples.h"

#include <gtest/gtest.h>

#include <fstream>

namespace escgp::test {
namespace {

// A line of roff text as it is printed: escapes turned into characters, font changes dropped.
std::string Printed(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == '-' || next == ' ' || next == '.') {
            out += next;
        } else if (next == 'e' || next == '\\') {
            out += '\\';
        } else if (next == '&') {
        } else if (next == 'f' && i + 1 < text.size()) {
            ++i;  // \fB, \fI, \fR, \fP
        } else if (next == '(' && i + 2 < text.size()) {
            const std::string name = text.substr(i + 1, 2);
            // Only three named characters are known here; another name prints as a question mark,
            // which shows up in the test's command line.
            out += name == "mu" ? "x" : name == "aq" ? "'" : name == "dq" ? "\"" : "?";
            i += 2;
        } else {
            out += next;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> ManPageExamples(const std::string& program) {
    std::vector<std::string> lines;
    const std::string path = std::string{ESCGP_MAN_DIR} + "/" + program + ".1";
    std::ifstream page{path};
    EXPECT_TRUE(page) << "cannot read " << path;
    bool inExamples = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH", 0) == 0) {
            inExamples = line.find("EXAMPLE") != std::string::npos;
            continue;
        }
        if (!inExamples) continue;
        std::string text;
        if (line.rfind(".B ", 0) == 0) {
            text = line.substr(3);
            if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        } else if (!line.empty() && line[0] != '.') {
            text = line;
        }
        text = Printed(text);
        // The space keeps out longer names: for program foo, "foo -x" passes and "foobar -x" does
        // not. Requests other than .B left text empty and drop out here.
        if (text == program || text.rfind(program + " ", 0) == 0) lines.push_back(text);
    }
    return lines;
}

}  // namespace escgp::test
