#pragma once
// The program's entry point: builds the command tree, rewrites singular
// command words, parses, runs one command and turns its outcome into
// output and an exit status.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/flags.h"

namespace kestrova::cli {

// The picture above the root usage: eleven lines of Braille characters,
// at most fifteen wide.
extern const std::array<std::string_view, 11> kBanner;

// The root usage: banner, standard usage, examples and the version block
// (no newline after the last line).
std::string RootUsage(const flags::Command& root);

// The tree: the root (named after the base name of `program`) with run,
// cut, edit, login, mcp, browsers, recordings and computers.
std::unique_ptr<flags::Command> NewRootCommand(std::string_view program);

// Every argument that is exactly "browser", "computer" or "recording"
// becomes the plural; users type the singular, and the rewrite is applied
// to every position, not only the command word.
std::vector<std::string> RewriteArgs(std::vector<std::string> args);

// Runs the program with the process arguments and returns its exit status:
// 0 on success or a help request, 2 for an undefined flag, 1 for any other
// failure. Nodes with the exit policy end the process during parsing.
int Main(int argc, char** argv);

}  // namespace kestrova::cli
