#pragma once
// Owner of a file descriptor, and file-backed readers and writers.

#include <utility>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::io {

class Fd {  // -1 means none
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();  // never retries close on EINTR

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  Error Close();

 private:
  int fd_ = -1;
};

// A regular file opened for reading and/or writing. Read and Write retry on
// EINTR and short writes; ReadAt uses pread and is safe from many threads.
class File final : public ReadWriteCloser, public ReaderAt {
 public:
  // open(2) flags and mode; errors read "open <path>: <reason>".
  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags, int mode = 0666);
  // An existing regular file, for reading. Anything else (a FIFO, a device,
  // a directory) is refused without waiting on it: "open <path>: not a
  // regular file".
  static Result<std::unique_ptr<File>> OpenRegular(const std::string& path);
  explicit File(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Result<size_t> Read(std::span<char> buf) override;
  Error Write(std::string_view data) override;
  Error ReadAt(std::span<char> buf, int64_t off) const override;
  Error Close() override;
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  Result<int64_t> Size() const;

 private:
  Fd fd_;
  std::string name_;
};

// Writes everything to fd (retrying EINTR and short writes).
Error WriteAllFd(int fd, std::string_view data);

// The whole contents of the file at `path`. Errors read "open <path>: ..."
// or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);
// The whole contents of the regular file at `path` (OpenRegular), refused
// beyond `limit` bytes: "read <path>: larger than <limit> bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

}  // namespace kestrova::io
