// The text form of a profile file: "[application]" lines, each followed by "key=value"
// lines, every line ending with a line feed; bytes that are not plain printable ASCII, and
// '\', '[', ']' and '=' in names, written as \xHH. The profile store reads and writes files
// through these two calls; the fuzz target holds them to each other.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace escgp::profile {

using Section = std::map<std::string, std::string>;
using Profile = std::map<std::string, Section>;

// The text of a profile; parsing it gives the profile back.
std::string Format(const Profile& profile);

// The profile the text describes; nothing when any part of it is damaged. Every line ends
// with a line feed, so a file cut short inside a line is found out.
std::optional<Profile> Parse(std::string_view text);

}  // namespace escgp::profile
