#include "base/io/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::io {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Error Fd::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", errno);
  return {};
}

Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return std::make_unique<File>(Fd(fd), path);
}

Result<std::unique_ptr<File>> File::OpenRegular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Result<std::unique_ptr<File>> f = Open(path, O_RDONLY | O_NONBLOCK);
  if (!f.ok()) return f.error();
  struct stat st;
  if (::fstat((*f)->fd(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  int flags = ::fcntl((*f)->fd(), F_GETFL);
  if (flags < 0 || ::fcntl((*f)->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return PathError("fcntl", path, errno);
  return f;
}

Result<size_t> File::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF();
    if (errno == EINTR) continue;
    return PathError("read", name_, errno);
  }
}

Error WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Result<std::unique_ptr<File>> f = File::Open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  return ReadAll(**f);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  Result<std::unique_ptr<File>> f = File::OpenRegular(path);
  if (!f.ok()) return f.error();
  Result<std::string> out = ReadAll(**f, limit);
  // A failed read already names the path; the limit does not.
  if (!out.ok() && Errno(out.error()) == 0) return Wrap(out.error(), "read " + path);
  return out;
}

Error File::Write(std::string_view data) {
  if (Error e = WriteAllFd(fd_.get(), data)) return Wrap(e, "write " + name_);
  return {};
}

Error File::ReadAt(std::span<char> buf, int64_t off) const {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_.get(), buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", name_, errno);
    }
    if (n == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
    got += static_cast<size_t>(n);
  }
  return {};
}

Error File::Close() {
  if (Error e = fd_.Close()) return Wrap(e, "close " + name_);
  return {};
}

Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return PathError("stat", name_, errno);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace kestrova::io
