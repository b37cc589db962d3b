#include "cli/cmd/edit/rewrite.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/zip/zip.h"
#include "cli/schema/id.h"
#include "cli/storage/storage.h"

namespace kestrova::edit {

namespace {

// The one buffer that every copied entry passes through: a body comes in
// one read and goes on in one write.
constexpr size_t kCopyBufferSize = 1 << 20;

// A new entry without time stamp; `mode` 0 records no mode bits.
Error writeEntry(zip::Writer& w, const std::string& name, uint32_t mode, std::string_view content,
                 const char* create_step, const char* write_step) {
  zip::FileHeader h;
  h.name = name;
  h.method = zip::kStore;
  h.mode = mode;
  Result<io::Writer*> dst = w.Create(h);
  if (!dst.ok()) return Wrap(dst.error(), create_step);
  if (Error e = (*dst)->Write(content)) return Wrap(e, write_step);
  return {};
}

// Writes a new version of the archive at `path` beside it: `fill` writes
// the entries (about `entries` of them); then the archive is finished and
// renamed over `path`.
Error rewrite(const std::string& path, size_t entries, const std::function<Error(zip::Writer&)>& fill) {
  Result<std::unique_ptr<storage::FileReplacement>> file = storage::FileReplacement::Create(path);
  if (!file.ok()) return Wrap(file.error(), "create temp archive");
  zip::Writer w(**file);
  w.Reserve(entries);
  if (Error e = fill(w)) return e;
  if (Error e = w.Close()) return Wrap(e, "close zip");
  if (Error e = (*file)->Close()) return Wrap(e, "close file");
  return (*file)->Commit();
}

Result<std::unique_ptr<zip::ReadCloser>> openArchive(const std::string& path) {
  Result<std::unique_ptr<zip::ReadCloser>> z = zip::ReadCloser::Open(path);
  if (!z.ok()) return Wrap(z.error(), "open archive");
  return z;
}

// The blob ID that the first entry named `linkPath` holds, or "" when
// there is no such entry.
Result<std::string> readLink(const zip::Reader& r, const std::string& linkPath) {
  const zip::File* f = r.Find(linkPath);
  if (f == nullptr) return std::string();
  Result<std::unique_ptr<io::ReadCloser>> rc = r.Open(*f);
  if (!rc.ok()) return Wrap(rc.error(), "open link");
  Result<std::string> text = io::ReadAll(**rc);
  (void)(*rc)->Close();
  if (!text.ok()) return Wrap(text.error(), "read link");
  return storage::LinkTarget(*text);
}

}  // namespace

Error updateArchiveEntry(const std::string& archivePath, const std::string& linkPath,
                         std::string_view newContent) {
  Result<std::unique_ptr<zip::ReadCloser>> z = openArchive(archivePath);
  if (!z.ok()) return z.error();
  const zip::Reader& r = (*z)->reader();
  Result<std::string> id = readLink(r, linkPath);
  if (!id.ok()) return id.error();
  if (id->empty()) return Error::New("link " + linkPath + " not found");
  const std::string blob = "blobs/" + *id;
  std::vector<char> buf(kCopyBufferSize);
  return rewrite(archivePath, r.files().size(), [&](zip::Writer& w) -> Error {
    for (const zip::File& f : r.files()) {
      Error e = f.name == blob ? writeEntry(w, blob, 0, newContent, "create blob entry", "write blob")
                               : zip::CopyEntry(r, f, w, f, buf);
      if (e) return e;
    }
    return {};
  });
}

Error addArchiveEntry(const std::string& archivePath, const std::string& linkPath, std::string_view content) {
  Result<std::unique_ptr<zip::ReadCloser>> z = openArchive(archivePath);
  if (!z.ok()) return z.error();
  const zip::Reader& r = (*z)->reader();
  const std::string id = schema::NewID("blob");
  // The target a workspace link at this path has: up to the root, then
  // into blobs/.
  std::string target;
  for (char c : linkPath)
    if (c == '/') target += "../";
  target += "blobs/" + id;
  std::vector<char> buf(kCopyBufferSize);
  return rewrite(archivePath, r.files().size() + 2, [&](zip::Writer& w) -> Error {
    for (const zip::File& f : r.files()) {
      if (Error e = zip::CopyEntry(r, f, w, f, buf)) return e;
    }
    if (Error e = writeEntry(w, "blobs/" + id, 0, content, "create blob", "write blob")) return e;
    return writeEntry(w, linkPath, S_IFLNK | 0777, target, "create link", "write link");
  });
}

}  // namespace kestrova::edit
