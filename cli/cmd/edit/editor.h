#pragma once
// The user's text editor, an outside program: which one, and running it on
// one file on this terminal.

#include <string>

#include "base/errors/error.h"
#include "base/sync/sync.h"

namespace kestrova::edit {

// The editor to run: EDITOR when set and not empty, taken whole as one
// program name (never split into words, so its value cannot add
// arguments); else the first of vim, nano and vi on the search path.
// Fails with "no editor found: set $EDITOR" when there is none.
Result<std::string> ChooseEditor();

// The program `name` would run as: itself when it holds a slash, else the
// first executable regular file of that name in PATH. Fails like
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// Runs `editor` with `file` as its only argument, on this process's
// standard input, output and error, and waits for it. The editor is killed
// if `stop` fires first. While it runs, this process ignores the
// terminal's interrupt and quit keys, which are the editor's to handle.
// Fails when it cannot be started or does not exit with status 0 ("exit
// status 3", "signal: killed").
Error RunEditor(const sync::Signal& stop, const std::string& editor, const std::string& file);

}  // namespace kestrova::edit
