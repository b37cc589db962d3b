#pragma once
// The command-line layer: flag sets with Go-style syntax and error texts,
// and a tree of command nodes that selects a subcommand while parsing.
//
// Users type this syntax, so it is fixed: "-name" or "--name"; a non-boolean
// flag takes "=value" or the next argument; a boolean flag is set by its name
// alone or by "=value". Parsing stops at the first non-flag or after "--".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/sync/sync.h"

namespace kestrova::flags {

// What a flag set does after printing a parse error: hand it back, or end
// the process (status 0 after a help request, 2 otherwise).
enum class ErrorHandling { kContinue, kExit };

// "flag: help requested": -h or -help given to a set without such a flag.
const Error& ErrHelp();
// What "flag provided but not defined: -x" Is: a flag the set does not know.
const Error& ErrUndefinedFlag();
// Causes of ParseInt and ParseBool failures: "invalid syntax" and "value
// out of range". Flag errors show their own shorter forms, "parse error"
// and "value out of range".
const Error& ErrSyntax();
const Error& ErrRange();

// A flag's value. Set is called once per occurrence on the command line.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view s) = 0;
  // A boolean flag needs no argument.
  virtual bool IsBoolFlag() const { return false; }
  // The value name shown in usage when the help text marks none.
  virtual std::string TypeName() const { return "value"; }
};

struct Flag {
  std::string name;
  std::string usage;      // help text
  Value* value;           // owned by the flag set or borrowed (Var)
  std::string def_value;  // default text, as String() gave it at definition
};

// The value name and help text for usage: a back-quoted word in the help
// text is the name (the quotes are dropped from the help), else the value's
// type name.
void UnquoteUsage(const Flag& f, std::string* name, std::string* usage);

// Standard output and standard error as writers (unbuffered, whole writes).
io::Writer& Stdout();
io::Writer& Stderr();

// A named set of flags. Not thread-safe; used on the main thread only.
class FlagSet {
 public:
  // `output` (borrowed, must outlive the set) receives usage and error
  // messages; null means standard error.
  FlagSet(std::string name, ErrorHandling handling, io::Writer* output = nullptr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defining a name twice is a programming fault and stops the process.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  // `value` is borrowed and must outlive the set.
  void Var(Value* value, std::string name, std::string usage);

  // Lets flags follow positional arguments: parsing goes on past a
  // non-flag argument, which is kept for Args() in its place among the
  // others, and only "--" ends the flags. Off by default, where the first
  // non-flag ends them (a command that hands the rest of its arguments to
  // another program needs that).
  void SetInterspersed(bool on) { interspersed_ = on; }

  // Parses flags from `args`; the positional arguments left are in Args().
  // On failure prints the message and the usage to Output(); with the exit
  // policy the process then ends here.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  const Flag* Lookup(std::string_view name) const;
  // Every defined flag, in ascending order of name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  size_t NumFlags() const { return formal_.size(); }

  const std::string& name() const { return name_; }
  ErrorHandling error_handling() const { return handling_; }
  io::Writer& Output() const;
  void SetOutput(io::Writer* w) { output_ = w; }
  // Replaces the usage printer (default: "Usage of <name>:" and the flags).
  void SetUsage(std::function<void()> fn) { usage_ = std::move(fn); }
  void Usage() const;

  // Ends the process for the exit policy. Tests replace it to observe the
  // status instead of exiting; the replacement must not return normally
  // for Parse to stop (it may throw).
  static void SetExitForTest(std::function<void(int)> fn);

 private:
  // 1: a flag was consumed; 0: flags are done; -1: error in *err.
  int parseOne(Error* err);
  Error failf(std::string msg, const Error& is = Error());
  void define(std::unique_ptr<Value> owned, Value* value, std::string name, std::string usage);

  std::string name_;
  ErrorHandling handling_;
  io::Writer* output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  bool interspersed_ = false;
};

// Go's strconv.ParseInt: base 0 reads 0x, 0o, 0b and leading-0 prefixes and
// allows underscores between digits. Errors read
// `strconv.ParseInt: parsing "x": invalid syntax` (or "value out of range")
// and wrap ErrSyntax()/ErrRange().
Result<int64_t> ParseInt(std::string_view s, int base);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// The root context: cancelled once, when the program ends normally. Copies
// share one state.
class Context {
 public:
  void Cancel() const { done_.Fire(); }
  bool Cancelled() const { return done_.Fired(); }
  const sync::Signal& Done() const { return done_; }

 private:
  sync::Signal done_;
};

// One node of the command tree. The program's own command types derive from
// it and set `exec` to one of their methods.
class Command {
 public:
  using Exec = std::function<Error(const Context& ctx, const std::vector<std::string>& args)>;
  using UsageFunc = std::function<std::string(const Command&)>;

  Command() = default;
  Command(std::string name, std::string short_usage, std::string short_help)
      : name(std::move(name)), short_usage(std::move(short_usage)), short_help(std::move(short_help)) {}
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string name;
  std::string short_usage;
  std::string short_help;
  // Null until parsing, which then makes one named after the node with the
  // exit policy and standard error as output.
  std::unique_ptr<FlagSet> flag_set;
  std::vector<std::unique_ptr<Command>> subcommands;
  Exec exec;
  // Null means StandardUsage.
  UsageFunc usage_func;

  // Parses `args` with this node's flags and descends into the subcommand
  // named by the first positional argument (letter case ignored).
  Error Parse(const std::vector<std::string>& args);
  // Runs the exec action of the node selected by Parse.
  Error Run(const Context& ctx);

  // The node Parse selected (null before), and its positional arguments.
  Command* selected() const { return selected_; }
  const std::vector<std::string>& args() const { return args_; }
  std::string UsageText() const;

 private:
  Command* selected_ = nullptr;
  std::vector<std::string> args_;
};

// An exec action that prints `node`'s usage text and a newline to `out`
// (null: standard output) and succeeds. `node` must outlive the action.
Command::Exec PrintUsageExec(const Command* node, io::Writer* out = nullptr);
// A "help" subcommand for `parent`: its exec action prints the parent's
// usage text as PrintUsageExec does.
std::unique_ptr<Command> NewHelpCommand(const Command* parent, std::string short_usage,
                                        io::Writer* out = nullptr);

// The standard usage text: DESCRIPTION, USAGE, SUBCOMMANDS and FLAGS
// sections, trimmed, with one newline at the end.
std::string StandardUsage(const Command& c);

// Lays out rows of tab-separated cells in aligned columns, as a tab writer
// with no minimum width, padding 2 and space padding does: every cell but
// the last in a row is padded to its column's widest cell plus 2 (widths in
// code points).
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);

}  // namespace kestrova::flags
