#include <re2/re2.h>

#include "base/json/json.h"
#include "base/zip/zip.h"
#include "cli/storage/internal.h"
#include "cli/storage/storage.h"

namespace kestrova::storage {

namespace {

// Link entries hold a short relative path; anything larger is not a link
// and is refused rather than read into memory.
constexpr size_t kMaxLinkSize = 64 * 1024;

constexpr char kTagsPath[] = "tree/v1/tags.json";

// GETBLOB hands the script a blob and its Base64 text at once; beyond this
// an archive (perhaps a small one, deflated) could take all memory.
constexpr size_t kMaxGetBlob = 256 << 20;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string LinkTarget(std::string_view text) {
  std::string_view t = trimSpace(text);
  size_t slash = t.find_last_of('/');
  if (slash != std::string_view::npos) t = t.substr(slash + 1);
  return std::string(t);
}

Archive::~Archive() = default;

Result<std::unique_ptr<Archive>> NewArchive(std::string path) {
  Result<std::unique_ptr<zip::ReadCloser>> z = zip::ReadCloser::Open(path);
  if (!z.ok()) return Wrap(z.error(), "open zip");
  std::unique_ptr<Archive> a(new Archive());
  a->path_ = std::move(path);
  a->file_ = std::move(*z);
  a->r_ = &a->file_->reader();
  return a;
}

Result<std::unique_ptr<Archive>> NewArchiveFromMemory(std::string path, std::string data) {
  std::unique_ptr<Archive> a(new Archive());
  a->path_ = std::move(path);
  a->memory_ = std::move(data);
  a->mem_reader_ = std::make_unique<zip::MemReaderAt>(a->memory_);
  Result<std::unique_ptr<zip::Reader>> z =
      zip::Reader::New(*a->mem_reader_, static_cast<int64_t>(a->memory_.size()));
  if (!z.ok()) return Wrap(z.error(), "open zip");
  a->mem_zip_ = std::move(*z);
  a->r_ = a->mem_zip_.get();
  return a;
}

// Lookups are by exact name, and only names that are clean relative paths
// are looked up at all, so "/x" or "a/../b" never reach an entry that
// happens to carry such a name.
Result<const zip::File*> Archive::findEntry(std::string_view name) const {
  if (r_ == nullptr) return Error::New("open " + std::string(name) + ": archive is closed");
  if (!ValidTreePath(name)) return Error::New("open " + std::string(name) + ": invalid argument");
  const zip::File* f = r_->Find(name);
  if (f == nullptr) return Error::New("open " + std::string(name) + ": file does not exist");
  return f;
}

Result<std::unique_ptr<io::ReadCloser>> Archive::openEntry(std::string_view name) const {
  Result<const zip::File*> f = findEntry(name);
  if (!f.ok()) return f.error();
  return r_->Open(**f);
}

Result<std::string> Archive::GetLink(std::string_view path) const {
  Result<std::unique_ptr<io::ReadCloser>> rc = openEntry(path);
  if (!rc.ok()) return Wrap(rc.error(), "open link");
  std::string text;
  char buf[4096];
  Error err;
  for (;;) {
    Result<size_t> n = (*rc)->Read(buf);
    if (!n.ok()) {
      if (!Is(n.error(), ErrEOF())) err = n.error();
      break;
    }
    text.append(buf, *n);
    if (text.size() > kMaxLinkSize) {
      err = Error::New("link entry larger than " + std::to_string(kMaxLinkSize) + " bytes");
      break;
    }
  }
  Error close = (*rc)->Close();
  if (err) return Wrap(err, "read link");
  if (close) return Wrap(close, "read link");
  return LinkTarget(text);
}

Result<std::unique_ptr<io::ReadCloser>> Archive::GetBlob(std::string_view blobID) const {
  Result<std::unique_ptr<io::ReadCloser>> rc = openEntry("blobs/" + std::string(blobID));
  if (!rc.ok()) return Wrap(rc.error(), "open blob");
  return rc;
}

std::optional<uint64_t> Archive::BlobSize(std::string_view blobID) const {
  Result<const zip::File*> f = findEntry("blobs/" + std::string(blobID));
  if (!f.ok()) return std::nullopt;
  return (*f)->uncompressed_size;
}

std::vector<std::optional<std::string>> Archive::ReadSmallBlobs(std::span<const std::string> blobIDs) const {
  std::vector<std::optional<std::string>> out(blobIDs.size());
  VisitSmallBlobs(blobIDs, [&](size_t i, std::string_view data) { out[i] = std::string(data); });
  return out;
}

void Archive::VisitSmallBlobs(std::span<const std::string> blobIDs,
                              const std::function<void(size_t, std::string_view)>& take) const {
  std::vector<const zip::File*> found;
  std::vector<size_t> where;  // index into blobIDs of each found entry
  for (size_t i = 0; i < blobIDs.size(); ++i) {
    Result<const zip::File*> f = findEntry("blobs/" + blobIDs[i]);
    if (!f.ok()) continue;
    found.push_back(*f);
    where.push_back(i);
  }
  if (found.empty()) return;
  r_->VisitSmall(found, [&](size_t k, Result<std::string_view> data) {
    if (data.ok()) take(where[k], *data);
  });
}

std::string Archive::GETBLOB(std::string_view id) const {
  Result<std::unique_ptr<io::ReadCloser>> rc = openEntry("blobs/" + std::string(id));
  if (!rc.ok()) return "null";
  Result<std::string> all = io::ReadAll(**rc, kMaxGetBlob);
  Error close = (*rc)->Close();
  if (!all.ok() || close) return "null";
  std::string out = "\"";
  out.append(json::Base64Encode(*all));
  out.push_back('"');
  return out;
}

std::string Archive::GETLINK(std::string_view path) const {
  Result<std::string> id = GetLink(path);
  if (!id.ok()) return "null";
  return json::Quote(*id);
}

Result<std::map<std::string, std::string>> Archive::ListLinks(std::string_view pattern) const {
  std::map<std::string, std::string> links;
  if (r_ == nullptr) return Error::New("list links: archive is closed");
  std::vector<const zip::File*> matched;
  for (const zip::File& f : r_->files()) {
    if (!f.name.starts_with("tree/")) continue;
    if (!pattern.empty()) {
      Result<bool> m = Match(pattern, f.name);
      if (!m.ok()) return Wrap(m.error(), "bad pattern " + Quote(pattern));
      if (!*m) continue;
    }
    matched.push_back(&f);
  }
  // Link entries are small and lie together: read them in a few reads.
  // What was read only counts for an entry that GetLink would reach by its
  // name; an unclean name or a shadowed duplicate gets GetLink's own answer.
  std::vector<std::optional<Result<std::string>>> targets(matched.size());
  r_->VisitSmall(matched, [&](size_t i, Result<std::string_view> text) {
    if (text.ok()) targets[i] = LinkTarget(*text);
    else targets[i] = Wrap(text.error(), "read link");
  });
  for (size_t i = 0; i < matched.size(); ++i) {
    const std::string& name = matched[i]->name;
    std::optional<Result<std::string>>& target = targets[i];
    const bool direct = target && ValidTreePath(name) && r_->Find(name) == matched[i];
    Result<std::string> id = direct ? std::move(*target) : GetLink(name);
    if (!id.ok()) return Wrap(id.error(), "get link " + name);
    // The directory lists names in order as packed: each goes at the end.
    links.insert_or_assign(links.end(), name, std::move(*id));
  }
  return links;
}

Result<std::map<std::string, std::string>> Archive::Tags() const {
  Result<std::string> id = GetLink(kTagsPath);
  if (!id.ok()) return std::map<std::string, std::string>{};
  Result<std::unique_ptr<io::ReadCloser>> rc = GetBlob(*id);
  if (!rc.ok()) return Wrap(rc.error(), "read tags blob");
  json::Decoder dec(**rc);
  Result<json::Value> v = dec.Next();
  Error close = (*rc)->Close();
  if (!v.ok()) return Wrap(v.error(), "decode tags");
  Result<std::map<std::string, std::string>> tags = DecodeTags(*v);
  if (!tags.ok()) return Wrap(tags.error(), "decode tags");
  if (close) return Wrap(close, "read tags blob");
  return tags;
}

Result<bool> Archive::MatchTags(const std::vector<TagFilter>& filters) const {
  Result<std::map<std::string, std::string>> tags = Tags();
  if (!tags.ok()) return tags.error();
  for (const TagFilter& f : filters) {
    auto it = tags->find(f.Key);
    bool matched = it != tags->end() && (!f.Pattern || RE2::PartialMatch(it->second, *f.Pattern));
    if (matched == f.Negate) return false;
  }
  return true;
}

Error Archive::Close() {
  if (r_ == nullptr) return Error::New("close: archive already closed");
  r_ = nullptr;
  if (file_) return file_->Close();
  return {};
}

}  // namespace kestrova::storage
