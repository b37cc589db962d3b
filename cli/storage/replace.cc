#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io/fd.h"
#include "cli/storage/storage.h"

namespace kestrova::storage {

Result<std::unique_ptr<FileReplacement>> FileReplacement::Create(std::string path) {
  std::string temp = path + ".tmp";
  // A leftover is removed rather than truncated, so that a link planted
  // under the temporary name cannot point the write at another file.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return PathError("remove", temp, errno);
  Result<std::unique_ptr<io::File>> f = io::File::Open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!f.ok()) return f.error();
  struct stat st;
  if (::fstat((*f)->fd(), &st) != 0) {
    Error e = PathError("stat", temp, errno);
    ::unlink(temp.c_str());
    return e;
  }
  // Replacing a file keeps who may read it: a recording can hold cookies
  // and private pages, and its owner may have made it private.
  struct stat old;
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && (old.st_mode & 07777) != (st.st_mode & 07777)) {
    if (::fchmod((*f)->fd(), old.st_mode & 07777) != 0) {
      Error e = PathError("chmod", temp, errno);
      ::unlink(temp.c_str());
      return e;
    }
  }
  return std::unique_ptr<FileReplacement>(
      new FileReplacement(std::move(path), std::move(temp), std::move(*f), st.st_dev, st.st_ino));
}

FileReplacement::FileReplacement(std::string path, std::string temp, std::unique_ptr<io::File> f, dev_t dev,
                                 ino_t ino)
    : path_(std::move(path)), temp_(std::move(temp)), file_(std::move(f)), dev_(dev), ino_(ino) {}

FileReplacement::~FileReplacement() {
  if (committed_) return;
  file_.reset();
  // Only our own file is removed: another writer may have taken the name.
  struct stat st;
  if (::lstat(temp_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(temp_.c_str());
}

Error FileReplacement::Write(std::string_view data) {
  if (!file_) return PathError("write", temp_, EBADF);
  return file_->Write(data);
}

Error FileReplacement::Close() {
  if (!file_) return PathError("close", temp_, EBADF);
  std::unique_ptr<io::File> f = std::move(file_);
  // The new content must be on the disk before its name replaces the old
  // file, or a crash could leave neither.
  int rc;
  do {
    rc = ::fsync(f->fd());
  } while (rc != 0 && errno == EINTR);
  Error sync = rc != 0 ? PathError("sync", temp_, errno) : Error();
  Error close = f->Close();
  return sync ? sync : close;
}

Error FileReplacement::Commit() {
  if (file_) return Error::New("commit " + temp_ + ": file still open");
  struct stat st;
  if (::lstat(temp_.c_str(), &st) != 0) return PathError("stat", temp_, errno);
  if (st.st_dev != dev_ || st.st_ino != ino_) return Error::New(temp_ + ": replaced by another writer");
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    return Wrap(ErrnoError(errno), "rename " + temp_ + " " + path_);
  committed_ = true;
  return {};
}

}  // namespace kestrova::storage
