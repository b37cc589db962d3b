#pragma once
// Process-wide structured logging: one key=value line per record, written
// whole to /tmp/kestrova.log and standard output under one lock.
//
//   logging::Info("created workspace", {{"root", root}});
//   logging::Error("failed to copy bidi", {{"exchange", id}, {"err", err}});
//   logging::Info("starting", {{"build", {{"version", v}, {"time", t}}}});

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::logging {

// Where a logging call was made. Filled by the compiler's builtins, which
// both g++ and clang provide (clang 14's libstdc++ lacks SourceLocation).
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return static_cast<unsigned>(line_); }
  const char* file_;
  int line_;
};

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute: a key and its text, or a group of attributes.
struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  // An error prints its text; a null error prints <nil>.
  Attr(std::string k, const kestrova::Error& e) : key(std::move(k)), value(e ? e.message() : "<nil>") {}
  // A list prints as [a b c].
  Attr(std::string k, const std::vector<std::string>& v);
  // A group: its members print as key.member=...
  Attr(std::string k, std::initializer_list<Attr> members)
      : key(std::move(k)), group(members), is_group(true) {}

  std::string key;
  std::string value;
  std::vector<Attr> group;
  bool is_group = false;
};

// Sets up the log file and installs the logger. Call once, before anything logs.
void Init();
// Runs the finishing actions (closes the log file). Call once at the end.
// Every record made before is written first, and later ones at once.
void Finish();
// Writes every record made so far (records below error level otherwise
// reach the outputs a few milliseconds after they are made, together).
void Flush();
// Whether debug records are written (false before Init).
bool DebugEnabled();

void Log(Level level, std::string_view msg, std::vector<Attr> attrs, SourceLocation loc);

inline void Debug(std::string_view msg, std::vector<Attr> attrs = {},
                  SourceLocation loc = SourceLocation::current()) {
  if (DebugEnabled()) Log(Level::kDebug, msg, std::move(attrs), loc);
}
inline void Info(std::string_view msg, std::vector<Attr> attrs = {},
                 SourceLocation loc = SourceLocation::current()) {
  Log(Level::kInfo, msg, std::move(attrs), loc);
}
inline void Warn(std::string_view msg, std::vector<Attr> attrs = {},
                 SourceLocation loc = SourceLocation::current()) {
  Log(Level::kWarn, msg, std::move(attrs), loc);
}
inline void Error(std::string_view msg, std::vector<Attr> attrs = {},
                  SourceLocation loc = SourceLocation::current()) {
  Log(Level::kError, msg, std::move(attrs), loc);
}

// Records made in a burst by one thread (thousands while an archive loads),
// written together: one write per sink when the batch fills or is flushed
// or destroyed, instead of one per record. Each record keeps its own time;
// records of other threads may come before the batch but never inside it.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { Flush(); }

  void Info(std::string_view msg, std::vector<Attr> attrs = {},
            SourceLocation loc = SourceLocation::current()) {
    add(Level::kInfo, msg, std::move(attrs), loc);
  }
  void Flush();

 private:
  void add(Level level, std::string_view msg, std::vector<Attr> attrs, SourceLocation loc);
  std::string lines_;
};

// While one is alive, the records its thread makes below error level are
// kept and written when it goes (in order, after those of an enclosing
// one). For short critical sections: their records never wait there for a
// write. Error records are written at once, as they may be the last.
class Held {
 public:
  Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

 private:
  std::string lines_;
  std::string* outer_;
};

// Logs the record commands write right after Init: "starting" at info level
// with the build's version and time and the commit's hash and time.
void LogStarting(SourceLocation loc = SourceLocation::current());

// "0x..." text of an object's address, used to tie the lines of one stream together.
std::string Addr(const void* p);

// The directory that holds the logging module's directory, as the build
// recorded this module's source path; records show source paths below it
// (or below its parent) relative to it.
std::string SourceRoot();
// `path` relative to `root` + "/" or, failing that, to root's parent + "/";
// unchanged when under neither.
std::string ShortenPath(std::string_view path, std::string_view root);

// Init with the log file in `dir` instead of /tmp and records copied to
// `out` (borrowed; must outlive logging) instead of standard output.
// Replaces whatever an earlier Init installed, so tests can call it repeatedly.
void InitForTest(const std::string& dir, io::Writer* out);
// The size at which the log file is set aside for a fresh one (zero: the
// built-in 256 MiB).
void SetMaxFileBytesForTest(uint64_t bytes);
// Writes what is pending, then drops the outputs (closing the log file):
// later records go nowhere. For a test whose writer is about to go.
void DetachForTest();

}  // namespace kestrova::logging
