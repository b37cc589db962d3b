#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "base/timefmt/time.h"
#include "cli/schema/id.h"
#include "cli/storage/internal.h"
#include "cli/storage/storage.h"

namespace kestrova::storage {

namespace {

constexpr char kTagsPath[] = "tree/v1/tags.json";

}  // namespace

// Writes fail on many threads (each blob writer on its own); the first
// failure is kept.
struct Workspace::Failures {
  std::mutex mu;
  Error first;  // guarded by mu

  Error Note(Error e) {
    if (!e) return e;
    std::lock_guard lk(mu);
    if (!first) first = e;
    return e;
  }
};

namespace {

// Blob files are handed out as plain write-closers that report their
// failures to the workspace as well.
class BlobWriter final : public io::WriteCloser {
 public:
  BlobWriter(std::unique_ptr<io::File> f, std::shared_ptr<Workspace::Failures> failures)
      : f_(std::move(f)), failures_(std::move(failures)) {}
  Error Write(std::string_view data) override { return failures_->Note(f_->Write(data)); }
  Error Close() override { return failures_->Note(f_->Close()); }

 private:
  std::unique_ptr<io::File> f_;
  std::shared_ptr<Workspace::Failures> failures_;
};

class FileReadCloser final : public io::ReadCloser {
 public:
  explicit FileReadCloser(std::unique_ptr<io::File> f) : f_(std::move(f)) {}
  Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
  Error Close() override { return f_->Close(); }

 private:
  std::unique_ptr<io::File> f_;
};

// Like `mkdir -p` with mode 0755: every missing directory of `path`.
Error mkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    size_t end = path.find_last_not_of('/', slash);
    if (end != std::string::npos)
      if (Error e = mkdirAll(path.substr(0, end + 1))) return e;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

bool ValidBlobID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Error CheckLink(std::string_view path, std::string_view blobID) {
  // A tree path is relative and clean, so the link always lands inside the
  // workspace and its relative target is just "../" per directory level.
  if (!ValidTreePath(path)) return Wrap(Error::New("invalid tree path " + Quote(path)), "calc rel path");
  if (!ValidBlobID(blobID)) return Wrap(Error::New("invalid blob ID " + Quote(blobID)), "calc rel path");
  return {};
}

std::string LinkTargetOf(std::string_view path, std::string_view blobID) {
  std::string target;
  for (char c : path)
    if (c == '/') target += "../";
  return target.append("blobs/").append(blobID);
}

bool ValidTreePath(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Result<std::map<std::string, std::string>> DecodeTags(const json::Value& v) {
  std::map<std::string, std::string> tags;
  if (v.is_null()) return tags;
  if (!v.is_object()) return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into tags object");
  for (const auto& [key, val] : v.items()) {
    if (val.is_null()) {
      tags[key] = "";
      continue;
    }
    if (!val.is_string())
      return Error::New("json: cannot unmarshal " + std::string(val.type_name()) + " into tag " + Quote(key));
    tags[key] = val.get<std::string>();
  }
  return tags;
}

std::string EncodeTags(const std::map<std::string, std::string>& tags) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : tags) w.Key(k).String(v);  // std::map orders keys bytewise
  w.EndObject();
  return w.Take();
}

Result<std::unique_ptr<Workspace>> NewWorkspace() {
  const char* env = getenv("KESTROVA_WORKSPACE_PATH");
  std::string root;
  if (env == nullptr || *env == '\0') {
    const char* tmp = getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string tmpl = dir + "/kestrova-workspace-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
      return Wrap(PathError("mkdirtemp", dir + "/kestrova-workspace-*", errno), "create temp dir");
    root = tmpl;
  } else {
    root = env;
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
      if (Error e = mkdirAll(root)) return Wrap(e, "mkdir");
    } else {
      DIR* d = opendir(root.c_str());
      if (d == nullptr) return Wrap(PathError("open", root, errno), "read " + root);
      bool empty = true;
      errno = 0;
      while (struct dirent* de = readdir(d)) {
        std::string_view n = de->d_name;
        if (n != "." && n != "..") {
          empty = false;
          break;
        }
      }
      int err = errno;
      closedir(d);
      if (empty && err != 0) return Wrap(PathError("readdirent", root, err), "read " + root);
      if (!empty) return Error::New(root + ": not empty");
    }
  }
  std::string blobs = root + "/blobs";
  if (mkdir(blobs.c_str(), 0755) != 0) {
    Error e = PathError("mkdir", blobs, errno);
    removeAll(root);
    return Wrap(e, "create blobs dir");
  }
  std::unique_ptr<Workspace> ws(new Workspace(root));
  if (Error e = ws->SetTag("started_at", timefmt::FormatRFC3339Nano(timefmt::Now()))) {
    removeAll(root);
    return Wrap(e, "set started_at");
  }
  return ws;
}

Workspace::Workspace(std::string root)
    : root_(std::move(root)), failures_(std::make_shared<Failures>()) {}

Error Workspace::WriteFailure() const {
  std::lock_guard lk(failures_->mu);
  return failures_->first;
}

Error Workspace::checkOpen() const {
  if (root_.empty()) return Error::New("workspace is closed");
  return {};
}

std::string Workspace::blobPath(std::string_view blobID) const {
  std::string p = root_;
  p.append("/blobs/").append(blobID);
  return p;
}

Result<NewBlobResult> Workspace::NewBlob() {
  if (Error e = checkOpen()) return Wrap(e, "create blob file");
  std::string id = schema::NewID("blob");
  Result<std::unique_ptr<io::File>> f = io::File::Open(blobPath(id), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f.ok()) return Wrap(failures_->Note(f.error()), "create blob file");
  return NewBlobResult{std::make_unique<BlobWriter>(std::move(*f), failures_), std::move(id)};
}

Result<std::string> Workspace::PutBlob(io::Reader& r) {
  Result<NewBlobResult> b = NewBlob();
  if (!b.ok()) return b.error();
  Result<int64_t> n = io::Copy(*b->writer, r, kPutBufferSize);
  // A failed close may mean lost data, so it fails the blob like a write.
  Error close = b->writer->Close();
  if (!n.ok()) return Wrap(n.error(), "write blob");
  if (close) return Wrap(close, "write blob");
  return std::move(b->id);
}

Result<std::unique_ptr<io::ReadCloser>> Workspace::GetBlob(std::string_view blobID) const {
  if (Error e = checkOpen()) return Wrap(e, "open blob file");
  if (!ValidBlobID(blobID))
    return Wrap(PathError("open", blobPath(blobID), ENOENT), "open blob file");
  Result<std::unique_ptr<io::File>> f = io::File::Open(blobPath(blobID), O_RDONLY);
  if (!f.ok()) return Wrap(f.error(), "open blob file");
  return std::unique_ptr<io::ReadCloser>(std::make_unique<FileReadCloser>(std::move(*f)));
}

Result<std::string> Workspace::ReadBlob(std::string_view blobID) const {
  Result<std::unique_ptr<io::ReadCloser>> rc = GetBlob(blobID);
  if (!rc.ok()) return rc.error();
  Result<std::string> all = io::ReadAll(**rc);
  Error close = (*rc)->Close();
  if (!all.ok()) return all.error();
  if (close) return close;
  return all;
}

Error Workspace::SetLink(std::string_view path, std::string_view blobID) {
  if (Error e = checkOpen()) return Wrap(e, "create link dir");
  if (Error e = CheckLink(path, blobID)) return e;
  std::string link = root_ + "/" + std::string(path);
  if (path.find('/') != std::string_view::npos) {
    if (Error e = mkdirAll(link.substr(0, link.find_last_of('/')))) return Wrap(e, "create link dir");
  }
  ::unlink(link.c_str());  // replaces an earlier link; failure shows at symlink
  std::string target = LinkTargetOf(path, blobID);
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return failures_->Note(Wrap(ErrnoError(errno), "symlink " + target + " " + link));
  return {};
}

Result<std::string> Workspace::GetLink(std::string_view path) const {
  if (Error e = checkOpen()) return Wrap(e, "readlink");
  std::string link = root_ + "/" + std::string(path);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Wrap(PathError("readlink", link, errno), "readlink");
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  size_t slash = buf.find_last_of('/');
  return slash == std::string::npos ? buf : buf.substr(slash + 1);
}

Error Workspace::writeBlob(std::string_view blobID, std::string_view data) {
  if (Error e = checkOpen()) return e;
  if (!ValidBlobID(blobID)) return PathError("open", blobPath(blobID), ENOENT);
  Result<std::unique_ptr<io::File>> f = io::File::Open(blobPath(blobID), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.ok()) return failures_->Note(f.error());
  Error w = (*f)->Write(data);
  Error c = (*f)->Close();
  return failures_->Note(w ? w : c);
}

Error Workspace::SetTag(std::string_view key, std::string_view val) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> tags;
  Result<std::string> link = GetLink(kTagsPath);
  if (link.ok()) {
    Result<std::string> data = ReadBlob(*link);
    if (!data.ok()) return Wrap(data.error(), "read tags blob");
    Result<json::Value> v = json::Parse(*data);
    if (!v.ok()) return Wrap(v.error(), "decode tags");
    Result<std::map<std::string, std::string>> decoded = DecodeTags(*v);
    if (!decoded.ok()) return Wrap(decoded.error(), "decode tags");
    tags = std::move(*decoded);
  }
  tags[std::string(key)] = std::string(val);
  std::string enc = EncodeTags(tags);
  if (!link.ok()) {
    io::StringReader r(enc);
    Result<std::string> id = PutBlob(r);
    if (!id.ok()) return Wrap(id.error(), "put tags blob");
    return SetLink(kTagsPath, *id);
  }
  if (Error e = writeBlob(*link, enc)) return Wrap(e, "write tags blob");
  return {};
}

Error Workspace::Close() {
  if (root_.empty()) return Error::New("remove: workspace already closed");
  std::string root = std::exchange(root_, std::string());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (ec) return Wrap(PathError("unlinkat", root, ec.value()), "remove");
  return {};
}

}  // namespace kestrova::storage
