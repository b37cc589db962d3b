#include "cli/logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io/fd.h"
#include "base/sync/sync.h"
#include "base/timefmt/time.h"
#include "cli/logging/text.h"
#include "cli/version/version.h"

namespace kestrova::logging {

namespace {

class FdWriter final : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  kestrova::Error Write(std::string_view data) override { return io::WriteAllFd(fd_, data); }

 private:
  int fd_;
};

io::Writer& stdoutWriter() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}
io::Writer& stderrWriter() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

// The installed logger's outputs. Init and Finish change them on the main
// thread while other threads may be logging, so every access holds the log lock.
//
// Lines gather in `pending` and are written in one piece: by the flusher
// thread a moment after the first of them (kFlushDelay), or at once by the
// thread whose line fills the buffer, logs an error (it may be the
// program's last) or calls Flush. One thread writes at a time, outside
// the lock, and takes the lines that arrive meanwhile with it; so lines never
// interleave, keep the order they were made in, and no thread sleeps on a
// write syscall of another.
struct Sink {
  io::Fd file;                   // the log file; invalid when absent or closed
  std::string dir;               // where the log file and its rotated copies live
  uint64_t file_bytes = 0;       // written to `file` so far
  io::Writer* out = nullptr;     // standard output, or a test's writer
  std::vector<std::function<void()>> final;  // run by Finish, in order
  std::string pending;           // lines not yet written
  bool writing = false;          // a thread writes outside the lock
  bool flush_due = false;        // the flusher has been asked to write `pending`
  bool at_once = false;          // after Finish: every line is written at once
};
struct State {
  std::mutex mu;
  std::condition_variable idle;   // `writing` became false
  std::condition_variable flush;  // `flush_due` became true
  Sink sink;                      // guarded by mu
};
// Never destroyed: the flusher thread may still wait or write while the
// program exits.
State& state() {
  static State& s = *new State;
  return s;
}

// How long lines may wait to be written, and how many bytes of them.
constexpr auto kFlushDelay = std::chrono::milliseconds(5);
constexpr size_t kFlushBytes = 64 * 1024;

// A log file is set aside once this large, so a session that logs without
// end (a script looping over kernel operations) cannot fill the disk; so
// many set-aside logs are kept, the newest.
std::atomic<uint64_t> g_max_file_bytes{256ull << 20};
constexpr size_t kKeepRotated = 10;

// Renames the log file at `path` (a file, or a link planted by someone
// else, which is moved, never followed) to a name stamped with its
// modification time. A failure is ignored: the file is then truncated.
void setAside(const std::string& dir, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  timefmt::Time mtime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec), 0};
  char nanos[16];
  std::snprintf(nanos, sizeof nanos, ".%09d", mtime.nsec);
  const std::string rotated = dir + "/kestrova." + timefmt::FormatStamp(mtime) + nanos + ".log";
  (void)::rename(path.c_str(), rotated.c_str());
}

// Removes all but the newest kKeepRotated set-aside logs of this user (the
// stamp sorts by time). /tmp is shared: others' files, and anything that is
// not a plain file, stay.
void pruneSetAside(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n.size() > 13 && n.starts_with("kestrova.") && n.ends_with(".log") &&
        std::isdigit(static_cast<unsigned char>(n[9])))
      names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kKeepRotated < names.size(); ++i) {
    const std::string path = dir + "/" + names[i];
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      (void)::unlink(path.c_str());
  }
}

// A fresh log file in `dir`, the old one set aside. O_EXCL|O_NOFOLLOW:
// /tmp is shared, so never write through a link or into a file someone
// else put back after the rename.
int openFresh(const std::string& dir) {
  const std::string path = dir + "/kestrova.log";
  setAside(dir, path);
  pruneSetAside(dir);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Waits until no thread writes, so the outputs may change.
void waitIdle(std::unique_lock<std::mutex>& lk) {
  State& st = state();
  st.idle.wait(lk, [&] { return !st.sink.writing; });
}

// Writes the pending lines, and whatever other threads add meanwhile, as
// the one writing thread. Called with the lock held and nobody writing.
void writePending(std::unique_lock<std::mutex>& lk) {
  State& st = state();
  Sink& sink = st.sink;
  sink.writing = true;
  std::string batch;
  while (!sink.pending.empty()) {
    batch.swap(sink.pending);
    const int fd = sink.file.get();
    io::Writer* out = sink.out;
    lk.unlock();
    // Write failures are ignored: logging must never fail the program.
    if (fd >= 0) (void)io::WriteAllFd(fd, batch);
    if (out) (void)out->Write(batch);
    const size_t written = batch.size();
    batch.clear();
    lk.lock();
    // Only the writing thread changes the file while it is open.
    if (fd >= 0 && fd == sink.file.get() && (sink.file_bytes += written) >= g_max_file_bytes.load()) {
      (void)sink.file.Close();
      sink.file = io::Fd(openFresh(sink.dir));
      sink.file_bytes = 0;
    }
  }
  sink.writing = false;
  st.idle.notify_all();
}

// Writes every line made so far before it returns.
void flushLocked(std::unique_lock<std::mutex>& lk) {
  waitIdle(lk);  // a writer takes everything pending with it
  if (!state().sink.pending.empty()) writePending(lk);
}

void flushLoop() {
  State& st = state();
  Sink& sink = st.sink;
  std::unique_lock lk(st.mu);
  for (;;) {
    st.flush.wait(lk, [&] { return sink.flush_due; });
    // Let the lines of the next few milliseconds join the first one.
    lk.unlock();
    std::this_thread::sleep_for(kFlushDelay);
    lk.lock();
    sink.flush_due = false;
    if (!sink.writing && !sink.pending.empty()) writePending(lk);
  }
}

// Queues `lines` for writing; with `now` (records that may be the
// program's last) they are written before it returns.
void emit(std::string&& lines, bool now) {
  State& st = state();
  Sink& sink = st.sink;
  std::unique_lock lk(st.mu);
  sink.pending += lines;
  if (now || sink.at_once || sink.pending.size() >= kFlushBytes) {
    if (sink.writing && !now) return;  // the writer takes them with it
    flushLocked(lk);
    return;
  }
  if (!sink.flush_due) {
    sink.flush_due = true;
    static std::once_flag started;
    static bool flusher = false;
    std::call_once(started, [] { flusher = !sync::Go(flushLoop); });
    if (!flusher) {
      // No thread to write later: every line is written as it comes.
      sink.flush_due = false;
      sink.at_once = true;
      flushLocked(lk);
      return;
    }
    st.flush.notify_one();
  }
}

// Read on every call; atomics keep the disabled debug path to one load.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<bool> g_installed{false};

const char* levelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void appendAttrs(std::string& b, const std::string& prefix, const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    if (a.is_group) {
      // A group without a key contributes its members directly.
      appendAttrs(b, a.key.empty() ? prefix : prefix + a.key + ".", a.group);
      continue;
    }
    if (a.key == "msg" && a.value.empty()) continue;
    b += ' ';
    if (prefix.empty()) AppendText(b, a.key);
    else AppendText(b, prefix + a.key);
    b += '=';
    AppendText(b, a.value);
  }
}

// Before Init records go to standard error in the plain form a program
// without a configured logger prints: date, time, level, message, attributes.
std::string defaultLine(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  timefmt::Time now = timefmt::Now();
  time_t secs = static_cast<time_t>(now.unix_sec);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string b = head;
  b += levelName(level);
  b += ' ';
  b += msg;
  appendAttrs(b, "", attrs);
  b += '\n';
  return b;
}

void closeFile() {
  State& st = state();
  Sink& sink = st.sink;
  std::unique_lock lk(st.mu);
  flushLocked(lk);
  (void)sink.file.Close();
}

void initIn(const std::string& dir, io::Writer* out) {
  const std::string path = dir + "/kestrova.log";
  // Keeps the previous run's log (set aside).
  int fd = openFresh(dir);
  kestrova::Error open_err = fd < 0 ? PathError("open", path, errno) : kestrova::Error();
  {
    Sink& sink = state().sink;
    std::unique_lock lk(state().mu);
    flushLocked(lk);  // earlier lines go where they were meant to
    (void)sink.file.Close();
    sink.file = io::Fd(fd);
    sink.dir = dir;
    sink.file_bytes = 0;
    sink.out = out;
    sink.final.clear();
    sink.at_once = false;
    if (fd >= 0) sink.final.push_back(closeFile);
  }
  g_level.store(static_cast<int>(Level::kDebug), std::memory_order_relaxed);
  g_installed.store(true, std::memory_order_release);
  if (open_err) Warn("failed to create kestrova.log, skipping file logging", {{"err", open_err}});
}

}  // namespace

std::string SourceRoot() {
  // The build passes absolute source paths, so this is <tree>/cli/logging/log.cc.
  std::string_view p = __FILE__;
  for (int i = 0; i < 2; ++i) {
    size_t slash = p.find_last_of('/');
    p = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  }
  return std::string(p);
}

std::string ShortenPath(std::string_view path, std::string_view root) {
  std::string prefix = std::string(root) + "/";
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  size_t slash = root.find_last_of('/');
  if (slash != std::string_view::npos) {
    std::string parent = std::string(root.substr(0, slash)) + "/";
    if (path.starts_with(parent)) path.remove_prefix(parent.size());
  }
  return std::string(path);
}

Attr::Attr(std::string k, double v) : key(std::move(k)), value(FormatFloat(v)) {}

Attr::Attr(std::string k, const std::vector<std::string>& v) : key(std::move(k)) {
  value = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) value += ' ';
    value += v[i];
  }
  value += ']';
}

void Init() { initIn("/tmp", &stdoutWriter()); }

void InitForTest(const std::string& dir, io::Writer* out) { initIn(dir, out); }

void SetMaxFileBytesForTest(uint64_t bytes) { g_max_file_bytes = bytes ? bytes : 256ull << 20; }

void DetachForTest() {
  State& st = state();
  Sink& sink = st.sink;
  std::unique_lock lk(st.mu);
  flushLocked(lk);
  (void)sink.file.Close();
  sink.out = nullptr;
  sink.final.clear();
}

void Finish() {
  State& st = state();
  Sink& sink = st.sink;
  std::vector<std::function<void()>> final;
  {
    std::unique_lock lk(st.mu);
    final.swap(sink.final);
    // The program is ending: from now on nothing waits to be written.
    sink.at_once = true;
    flushLocked(lk);
  }
  for (auto& fn : final) fn();
}

void Flush() {
  std::unique_lock lk(state().mu);
  flushLocked(lk);
}

bool DebugEnabled() { return g_level.load(std::memory_order_relaxed) <= static_cast<int>(Level::kDebug); }

namespace {

// One whole record line, newline included.
std::string recordLine(Level level, std::string_view msg, const std::vector<Attr>& attrs,
                       SourceLocation loc) {
  static const std::string root = SourceRoot();
  // A file's name is one string for all its calls: its short form is
  // worked out once per thread (the last few files are kept).
  struct ShortName {
    const char* file = nullptr;
    std::string path;
  };
  thread_local ShortName names[8];
  thread_local unsigned next_name = 0;
  const char* file = loc.file_name();
  ShortName* name = nullptr;
  for (ShortName& n : names)
    if (n.file == file) name = &n;
  if (!name) {
    name = &names[next_name++ % std::size(names)];
    name->file = file;
    name->path = ShortenPath(file, root);
  }
  std::string b;
  b.reserve(256);
  b += "time=";
  AppendText(b, timefmt::FormatLocalMillis(timefmt::Now()));
  b += " level=";
  b += levelName(level);
  b += " src=";
  std::string src = name->path;
  char line[16];
  src += ':';
  src.append(line, std::to_chars(line, line + sizeof line, loc.line()).ptr);
  AppendText(b, src);
  if (!msg.empty()) {
    b += " msg=";
    AppendText(b, msg);
  }
  appendAttrs(b, "", attrs);
  b += '\n';
  return b;
}

// The lines of this thread's innermost Held, if any.
thread_local std::string* t_held = nullptr;

bool enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

}  // namespace

void Log(Level level, std::string_view msg, std::vector<Attr> attrs, SourceLocation loc) {
  if (!enabled(level)) return;
  if (!g_installed.load(std::memory_order_acquire)) {
    (void)stderrWriter().Write(defaultLine(level, msg, attrs));
    return;
  }
  if (t_held && level < Level::kError) {
    *t_held += recordLine(level, msg, attrs, loc);
    return;
  }
  emit(recordLine(level, msg, attrs, loc), level >= Level::kError);
}

Held::Held() : outer_(t_held) { t_held = &lines_; }

Held::~Held() {
  t_held = outer_;
  if (lines_.empty()) return;
  if (outer_) *outer_ += lines_;
  else emit(std::move(lines_), false);
}

// What a batch holds before it writes on its own.
constexpr size_t kBatchBytes = 64 * 1024;

void Batch::add(Level level, std::string_view msg, std::vector<Attr> attrs, SourceLocation loc) {
  if (!enabled(level)) return;
  if (!g_installed.load(std::memory_order_acquire)) {
    Log(level, msg, std::move(attrs), loc);
    return;
  }
  lines_ += recordLine(level, msg, attrs, loc);
  if (lines_.size() >= kBatchBytes) Flush();
}

void Batch::Flush() {
  if (lines_.empty()) return;
  emit(std::move(lines_), false);
  lines_.clear();
}

void LogStarting(SourceLocation loc) {
  Log(Level::kInfo, "starting",
      {{"build", {{"version", version::BuildVersion}, {"time", version::BuildTime}}},
       {"commit", {{"hash", version::CommitHash}, {"time", version::CommitTime}}}},
      loc);
}

std::string Addr(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

}  // namespace kestrova::logging
