#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/zip/zip.h"
#include "cli/storage/internal.h"
#include "cli/storage/storage.h"

namespace kestrova::storage {

namespace {

// Collects the relative paths of every non-directory below `abs`, in
// lexical order, without following links.
Error walk(const std::string& abs, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = opendir(abs.c_str());
  if (d == nullptr) return PathError("open", abs, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  closedir(d);
  if (err != 0) return PathError("readdirent", abs, err);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string a = abs + "/" + n;
    struct stat st;
    if (lstat(a.c_str(), &st) != 0) return PathError("lstat", a, errno);
    if (S_ISDIR(st.st_mode)) {
      if (Error e = walk(a, rel + n + "/", out)) return e;
    } else {
      out.push_back(rel + n);
    }
  }
  return {};
}

// Copies an open file into the entry with one fixed buffer.
Error copyFile(int fd, io::Writer& w, std::vector<char>& buf, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return {};
    if (Error e = w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
  }
}

Error addToZip(zip::Writer& zw, const std::string& root, const std::string& rel, std::vector<char>& buf) {
  std::string full = root + "/" + rel;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return Wrap(PathError("lstat", full, errno), "lstat file");
  // Opening a FIFO or device would block or never end, so only regular
  // files and links are packed.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return Wrap(Error::New(rel + ": not a regular file or symbolic link"), "create zip header");
  zip::FileHeader h;
  h.name = rel;
  h.method = zip::kStore;
  h.modified = st.st_mtim.tv_sec;
  h.mode = st.st_mode;

  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return Wrap(PathError("readlink", full, errno), "read link");
      if (static_cast<size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);
    }
    target.resize(static_cast<size_t>(n));
    Result<io::Writer*> w = zw.Create(h);
    if (!w.ok()) return Wrap(w.error(), "write zip header");
    if (Error e = (*w)->Write(target)) return Wrap(e, "write link target");
    return {};
  }

  Result<io::Writer*> w = zw.Create(h);
  if (!w.ok()) return Wrap(w.error(), "write zip header");
  // O_NONBLOCK: should the path have been swapped for a FIFO since lstat,
  // the open still returns at once.
  int fd;
  do {
    fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Wrap(PathError("open", full, errno), "open file");
  io::Fd owner(fd);
  struct stat fst;
  if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode))
    return Wrap(Error::New(full + ": not a regular file"), "open file");
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  if (Error e = copyFile(fd, **w, buf, full)) return Wrap(e, "copy file content");
  return {};
}

// A blob of another archive, added as blobs/<id>, through the pack's copy
// buffer. It is stored uncompressed like every blob, so one kept
// compressed there is inflated (and checked) on the way.
Error addBorrowed(zip::Writer& zw, const zip::Reader& r, const zip::File& f, const std::string& name,
                  std::vector<char>& buf) {
  zip::FileHeader h;
  h.name = name;
  h.modified = f.modified;
  h.mode = f.mode;
  if (f.method == zip::kStore) return zip::CopyEntry(r, f, zw, h, buf);
  Result<std::unique_ptr<io::ReadCloser>> src = r.Open(f);
  if (!src.ok()) return Wrap(src.error(), "open " + f.name);
  Result<io::Writer*> dst = zw.Create(h);
  Result<int64_t> n = dst.ok() ? io::Copy(**dst, **src, kPackBufferSize) : Result<int64_t>(dst.error());
  (void)(*src)->Close();
  return Wrap(n.ok() ? Error() : n.error(), "copy " + f.name);
}

// One entry to pack, wherever its content is: a file of the workspace
// directory, a blob of another archive, or content held in memory.
struct Source {
  std::string name;
  const zip::File* borrowed = nullptr;
  const std::string* held = nullptr;
  int64_t modified = 0;  // of held content, as a file's time
  uint32_t mode = 0;     // of held content, as a file's type and permission bits
};

Error addHeld(zip::Writer& zw, const Source& s) {
  zip::FileHeader h;
  h.name = s.name;
  h.method = zip::kStore;
  h.modified = s.modified;
  h.mode = s.mode;
  Result<io::Writer*> w = zw.Create(h);
  if (!w.ok()) return Wrap(w.error(), "write zip header");
  if (Error e = (*w)->Write(*s.held)) return Wrap(e, S_ISLNK(s.mode) ? "write link target" : "copy file content");
  return {};
}

// Links first so that a reader finds the tree without skipping blobs, each
// part in name order.
bool packsBefore(const Source& a, const Source& b) {
  bool ta = a.name.starts_with("tree/"), tb = b.name.starts_with("tree/");
  if (ta != tb) return ta;
  return a.name < b.name;
}

std::vector<Source> mergeSources(std::vector<Source> a, std::vector<Source> b) {
  std::vector<Source> out;
  out.reserve(a.size() + b.size());
  std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()), std::make_move_iterator(b.begin()),
             std::make_move_iterator(b.end()), std::back_inserter(out), packsBefore);
  return out;
}

// The entries of the three parts in pack order. The overlay's two parts
// come in name order from their maps: their tree/ names are one run, which
// moves to the front, and the parts are then merged, so that the overlay's
// thousands of entries are never sorted again.
std::vector<Source> inPackOrder(std::vector<Source> own, std::vector<Source> borrowed, std::vector<Source> held) {
  std::sort(own.begin(), own.end(), packsBefore);
  for (std::vector<Source>* part : {&borrowed, &held})
    std::stable_partition(part->begin(), part->end(), [](const Source& s) { return s.name.starts_with("tree/"); });
  return mergeSources(mergeSources(std::move(own), std::move(borrowed)), std::move(held));
}

}  // namespace

Error Workspace::Pack(io::Writer& dst, const Overlay* overlay) {
  if (Error e = checkOpen()) return e;
  if (overlay && overlay->from_.r_ == nullptr) return Error::New("pack: the archive of borrowed blobs is closed");
  zip::Writer zw(dst);
  std::vector<std::string> paths;
  Error err = walk(root_, "", paths);
  if (err) {
    err = Wrap(err, "walk workspace");
  } else {
    std::vector<Source> own, borrowed, held;
    own.reserve(paths.size());
    for (std::string& p : paths) own.push_back({std::move(p)});
    if (overlay) {
      borrowed.reserve(overlay->borrowed_.size());
      held.reserve(overlay->held_.size());
      for (const auto& [id, f] : overlay->borrowed_) borrowed.push_back({"blobs/" + id, f});
      for (const auto& [name, h] : overlay->held_) held.push_back({name, nullptr, &h.content, h.modified, h.mode});
    }
    const std::vector<Source> sources = inPackOrder(std::move(own), std::move(borrowed), std::move(held));
    zw.Reserve(sources.size());
    std::vector<char> buf(kPackBufferSize);
    for (size_t i = 0; i < sources.size() && !err; ++i) {
      const Source& s = sources[i];
      Error e = i > 0 && sources[i - 1].name == s.name ? Error::New("in the workspace and in its overlay")
                : s.borrowed                           ? addBorrowed(zw, *overlay->from_.r_, *s.borrowed, s.name, buf)
                : s.held                               ? addHeld(zw, s)
                                                       : addToZip(zw, root_, s.name, buf);
      if (e) err = Wrap(e, "add to zip " + s.name);
    }
  }
  // The archive is finished over what was written even after a failure,
  // so the partial file is still a readable zip.
  Error fin = zw.Close();
  return err ? err : fin;
}

}  // namespace kestrova::storage
