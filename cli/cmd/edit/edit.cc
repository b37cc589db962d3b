// edit: the file at a tree path of an archive goes to a temporary file, the
// user's editor runs on it, and a changed content is written back into the
// archive, which is replaced only once its new version is complete.

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/io/fd.h"
#include "base/proc/heap.h"
#include "cli/cmd/edit/command.h"
#include "cli/cmd/edit/editor.h"
#include "cli/cmd/edit/rewrite.h"
#include "cli/storage/storage.h"

namespace kestrova::edit {

namespace {

constexpr char kDefaultPath[] = "tree/v1/runtime/entrypoint.js";

using Digest = std::array<uint8_t, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view data) {
  Digest d;
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d.data());
  return d;
}

// An archive entry only readers of clean paths under tree/ ever find; any
// other name would be dead weight, and unzip-like tools could write it
// outside their target directory.
Error checkTreePath(const std::string& path) {
  if (storage::ValidTreePath(path) && path.starts_with("tree/")) return {};
  return Error::New("invalid tree path " + Quote(path) +
                    ": want a relative path under tree/ without empty, \".\" or \"..\" elements");
}

// The extension of the path's last element, from its last dot on, or
// ".txt" when it has none: editors choose their mode by it.
std::string extensionOf(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? ".txt" : base.substr(dot);
}

// A file in the system temporary directory, removed with this object.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& suffix) {
    const char* tmp = ::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-edit-XXXXXX" + suffix;
    int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return PathError("open", name, errno);
    return TempFile(std::move(name), io::Fd(fd));
  }
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, std::string())), fd_(std::move(o.fd_)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  io::Fd& fd() { return fd_; }

 private:
  TempFile(std::string path, io::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  io::Fd fd_;
};

// The current content of `linkPath`, or none when the archive has no such
// link.
Result<std::optional<std::string>> readEntry(const std::string& archivePath, const std::string& linkPath) {
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(archivePath);
  if (!a.ok()) return Wrap(a.error(), "open archive");
  Result<std::string> id = (*a)->GetLink(linkPath);
  if (!id.ok()) return std::optional<std::string>();
  Result<std::unique_ptr<io::ReadCloser>> blob = (*a)->GetBlob(*id);
  if (!blob.ok()) return Wrap(blob.error(), "get blob");
  Result<std::string> content = io::ReadAll(**blob);
  (void)(*blob)->Close();
  if (!content.ok()) return Wrap(content.error(), "read blob");
  return std::optional<std::string>(std::move(*content));
}

// Puts `content` into the temporary file, lets the editor work on it and
// reads it back.
Result<std::string> editInEditor(const flags::Context& ctx, TempFile& file, const std::string& content) {
  Error w = io::WriteAllFd(file.fd().get(), content);
  Error c = file.fd().Close();
  if (Error e = w ? PathError("write", file.path(), Errno(w)) : c) return Wrap(e, "write temp file");
  Result<std::string> editor = ChooseEditor();
  if (!editor.ok()) return editor.error();
  if (Error e = RunEditor(ctx.Done(), *editor, file.path())) return Wrap(e, "editor exited with error");
  Result<std::unique_ptr<io::File>> f = io::File::Open(file.path(), O_RDONLY);
  if (!f.ok()) return Wrap(f.error(), "read edited file");
  Result<std::string> edited = io::ReadAll(**f);
  if (!edited.ok()) return Wrap(edited.error(), "read edited file");
  return edited;
}

}  // namespace

Error Command::entrypoint(const flags::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return Error::New("usage: kestrova edit <archive.kestrova> [path]");
  const std::string& archive = args[0];
  const std::string link = args.size() > 1 ? args[1] : kDefaultPath;
  if (Error e = checkTreePath(link)) return e;
  // The archive's directory, read twice, is thousands of small blocks.
  proc::PreferHugeHeap();

  Result<std::optional<std::string>> old = readEntry(archive, link);
  if (!old.ok()) return old.error();
  const std::string before = old->value_or("");
  Result<TempFile> file = TempFile::Create(extensionOf(link));
  if (!file.ok()) return Wrap(file.error(), "create temp file");
  Result<std::string> after = editInEditor(ctx, *file, before);
  if (!after.ok()) return after.error();
  if (sha256(*after) == sha256(before)) {
    std::fputs("no changes made\n", stderr);
    return {};
  }
  if (old->has_value()) {
    if (Error e = updateArchiveEntry(archive, link, *after)) return Wrap(e, "update archive");
  } else {
    if (Error e = addArchiveEntry(archive, link, *after)) return Wrap(e, "add to archive");
  }
  std::fprintf(stderr, "updated %s\n", link.c_str());
  return {};
}

}  // namespace kestrova::edit
