#pragma once
// The recording store: the workspace directory in which a recording grows,
// and the archive file into which it is packed and from which it is read.
//
// A workspace holds blobs (blobs/<blob ID>, exactly the content) and a tree
// of symbolic links to them (tree/..., relative targets such as
// ../../blobs/<blob ID>). An archive is an uncompressed zip of the same
// files: link entries hold the link target text and carry the symlink mode.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace re2 {
class RE2;
}

namespace kestrova::io {
class File;
}  // namespace kestrova::io

namespace kestrova::zip {
class ReadCloser;
class Reader;
struct File;
}  // namespace kestrova::zip

namespace kestrova::storage {

// A blob made by NewBlob: the writer over its file (the caller closes it)
// and its ID.
struct NewBlobResult {
  std::unique_ptr<io::WriteCloser> writer;
  std::string id;
};

class Archive;
class Overlay;

// Workspace: NewBlob, PutBlob, GetBlob, ReadBlob, SetLink and GetLink may be
// called from any number of threads at once (each blob has its own ID and
// callers never link one tree path from two threads at once). mu_ guards
// the read-modify-write of the tags in SetTag and nothing else. Close,
// Pack and Finalize run while no other call is in progress.
class Workspace {
 public:
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // Leaves the directory on disk; only Close deletes it.
  ~Workspace() = default;

  // The workspace directory; empty after Close.
  const std::string& Root() const { return root_; }

  Result<NewBlobResult> NewBlob();
  // Copies everything `r` yields into a new blob and returns its ID.
  Result<std::string> PutBlob(io::Reader& r);
  Result<std::unique_ptr<io::ReadCloser>> GetBlob(std::string_view blobID) const;
  Result<std::string> ReadBlob(std::string_view blobID) const;
  // Makes tree path `path` (relative, "tree/...") a link to the blob,
  // replacing any link there. Does not check that the blob exists.
  Error SetLink(std::string_view path, std::string_view blobID);
  // The blob ID that tree path `path` links to.
  Result<std::string> GetLink(std::string_view path) const;
  // Sets one tag in tree/v1/tags.json.
  Error SetTag(std::string_view key, std::string_view val);
  // Deletes the workspace directory. No call may follow.
  Error Close();

  // Writes the whole workspace as an archive into `dst`, which stays open;
  // with `overlay`, its files too, among the workspace's own in name order
  // (a name in both fails the pack).
  Error Pack(io::Writer& dst, const Overlay* overlay = nullptr);
  // Writes finished_at, site and the counts into the tags. A torn last
  // journal line (cut as it was written) is dropped with a warning.
  Error Finalize();

  // The first write to the workspace's files that failed (a blob's data or
  // close, a blob file or link not made: a full disk, say), whoever made
  // it: the recording lacks what it was to hold. No error while none has.
  Error WriteFailure() const;
  struct Failures;  // shared with the blob writers handed out

 private:
  friend Result<std::unique_ptr<Workspace>> NewWorkspace();
  explicit Workspace(std::string root);
  Error writeBlob(std::string_view blobID, std::string_view data);
  Error dropTornJournalLine(std::string_view blobID);
  Error checkOpen() const;
  std::string blobPath(std::string_view blobID) const;

  std::string root_;
  std::mutex mu_;  // serialises SetTag
  std::shared_ptr<Failures> failures_;  // shared with the blob writers handed out
};

// Files that a workspace packs as if they were in its directory, without
// them ever being written there: blobs of another archive, read (and
// checked) only while packing, and small blobs and links held in memory.
// A cut takes its input's bodies this way with one copy, and keeps its
// thousands of small exchange records off the disk, where each would cost
// a file and a link made, read back and removed. Held entries are packed
// with the modes the same files would have on disk. One thread.
class Overlay {
 public:
  // Borrows `from`, which must stay open while this is used. Reads the
  // process's file-creation mask.
  explicit Overlay(const Archive& from);
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // A new blob ID standing for blob `blobID` of `from`. Fails as
  // Archive::GetBlob does when `from` has no such blob; its content is read
  // (and its checksum checked) only when packing.
  Result<std::string> Borrow(std::string_view blobID);
  // A new blob holding `content`; returns its ID.
  std::string PutBlob(std::string content);
  // Makes tree path `path` a link to the blob, replacing a held link
  // there; fails as Workspace::SetLink does on an unclean path or blob ID.
  Error SetLink(std::string_view path, std::string_view blobID);

 private:
  friend class Workspace;
  struct Held {
    std::string content;  // a blob's bytes, or a link's target text
    int64_t modified;     // seconds since the epoch, as a file's time would be
    uint32_t mode;        // file type and permission bits
  };
  const Archive& from_;
  uint32_t blob_mode_ = 0, link_mode_ = 0;           // as files made now would have
  std::map<std::string, const zip::File*> borrowed_;  // new blob ID -> entry of from_
  std::map<std::string, Held> held_;                  // entry name -> held content
};

// Makes a workspace: in KESTROVA_WORKSPACE_PATH when set (created if
// missing, refused unless empty), else a new directory in the system
// temporary directory. Its tags already hold "started_at".
Result<std::unique_ptr<Workspace>> NewWorkspace();

struct TagFilter {
  std::string Key;
  std::shared_ptr<re2::RE2> Pattern;  // a null pattern matches any value
  bool Negate = false;
};

// Archive: every method may be called from any number of threads at once;
// each read opens its own entry reader over the shared file with
// positioned reads, and the central directory is read-only after opening.
// Readers from GetBlob must be closed before Close.
class Archive {
 public:
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  const std::string& Path() const { return path_; }
  // The blob ID that link entry `path` names.
  Result<std::string> GetLink(std::string_view path) const;
  // A reader over entry "blobs/" + blobID; reading to its end checks the
  // CRC-32.
  Result<std::unique_ptr<io::ReadCloser>> GetBlob(std::string_view blobID) const;
  // The size of the blob's content as the archive's directory states it
  // (reading the blob to its end checks it); none when there is no such
  // blob, or the archive is closed.
  std::optional<uint64_t> BlobSize(std::string_view blobID) const;
  // The contents of many small blobs, in the order given, read together:
  // blobs that lie close in the file come in with one read, each checked
  // against its CRC-32. A blob not taken so (missing, large, compressed,
  // damaged) is left empty for the caller to open with GetBlob, which
  // words the error.
  std::vector<std::optional<std::string>> ReadSmallBlobs(std::span<const std::string> blobIDs) const;
  // The same, handing each blob read so to `take` with its index in
  // `blobIDs` and its content, which is valid only during the call.
  void VisitSmallBlobs(std::span<const std::string> blobIDs,
                       const std::function<void(size_t, std::string_view)>& take) const;
  // JSON replies for the kernel: a string (Base64 of the blob / the blob
  // ID) or null when missing or unreadable. Never fail.
  std::string GETBLOB(std::string_view id) const;
  std::string GETLINK(std::string_view path) const;
  // Tree path -> blob ID of every link entry matching the shell pattern
  // (all of them when `pattern` is empty).
  Result<std::map<std::string, std::string>> ListLinks(std::string_view pattern) const;
  Result<std::map<std::string, std::string>> Tags() const;
  Result<bool> MatchTags(const std::vector<TagFilter>& filters) const;
  Error Close();

 private:
  friend Result<std::unique_ptr<Archive>> NewArchive(std::string path);
  friend Result<std::unique_ptr<Archive>> NewArchiveFromMemory(std::string path, std::string data);
  friend class Overlay;
  friend class Workspace;
  Archive() = default;
  Result<const zip::File*> findEntry(std::string_view name) const;
  Result<std::unique_ptr<io::ReadCloser>> openEntry(std::string_view name) const;

  std::string path_;
  std::unique_ptr<zip::ReadCloser> file_;  // null for an in-memory archive
  std::string memory_;                     // the bytes of an in-memory archive
  std::unique_ptr<io::ReaderAt> mem_reader_;
  std::unique_ptr<zip::Reader> mem_zip_;
  const zip::Reader* r_ = nullptr;
};

Result<std::unique_ptr<Archive>> NewArchive(std::string path);
// An archive over bytes in memory; `path` is only what Path returns.
Result<std::unique_ptr<Archive>> NewArchiveFromMemory(std::string path, std::string data);

// The blob ID that a link entry's text names: with white space at both ends
// ignored, the last element of the path in it, or the whole text when it
// has no slash.
std::string LinkTarget(std::string_view text);

// Whether `path` is relative and clean: no leading or trailing slash, no
// empty, "." or ".." element. Only such paths are ever found in an archive
// or made in a workspace.
bool ValidTreePath(std::string_view path);

// A new version of the file at `path`, written to `path` + ".tmp" and moved
// over `path` in one step, so that `path` holds either its old content whole
// or the new content whole, whatever happens while writing. The temporary
// file is removed on every way out unless Commit succeeded. One thread.
class FileReplacement final : public io::Writer {
 public:
  // Creates `path` + ".tmp", first removing any file left there. It takes
  // the permission bits of the file now at `path`, if there is one, else
  // 0666 less the umask.
  static Result<std::unique_ptr<FileReplacement>> Create(std::string path);
  ~FileReplacement() override;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  Error Write(std::string_view data) override;
  // Flushes the content to the disk and closes the temporary file.
  Error Close();
  // After Close: renames the temporary file over `path` (the rename's error
  // is returned as the system gives it), unless something else has taken
  // the temporary name meanwhile.
  Error Commit();

  const std::string& Path() const { return path_; }
  const std::string& TempPath() const { return temp_; }

 private:
  FileReplacement(std::string path, std::string temp, std::unique_ptr<io::File> f, dev_t dev, ino_t ino);
  const std::string path_, temp_;
  std::unique_ptr<io::File> file_;  // null once closed
  const dev_t dev_;
  const ino_t ino_;  // of the temporary file, to tell it from a stranger's
  bool committed_ = false;
};

// Shell-pattern matching of slash paths: '*' matches any run of non-slash
// characters, '?' one non-slash character, '[...]' a class ('^' negates,
// ranges with '-'), '\\' quotes the next character. Returns
// ErrBadPattern() for a malformed pattern.
Result<bool> Match(std::string_view pattern, std::string_view name);
const Error& ErrBadPattern();  // "syntax error in pattern"

}  // namespace kestrova::storage
