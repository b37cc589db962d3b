#include <sys/stat.h>

#include <ctime>

#include "cli/schema/id.h"
#include "cli/storage/internal.h"
#include "cli/storage/storage.h"

namespace kestrova::storage {

namespace {

// The process's file-creation mask. Reading it means setting it, so it is
// put back at once; nothing else here makes files meanwhile.
mode_t creationMask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The mode bits a symbolic link gets: Linux gives every link 0777, macOS
// applies the mask as it does to files.
uint32_t linkPermissions(mode_t mask) {
#ifdef __APPLE__
  return 0777 & ~mask;
#else
  (void)mask;
  return 0777;
#endif
}

}  // namespace

Overlay::Overlay(const Archive& from) : from_(from) {
  const mode_t mask = creationMask();
  blob_mode_ = S_IFREG | (0666 & ~mask);  // as Workspace::NewBlob creates them
  link_mode_ = S_IFLNK | linkPermissions(mask);
}

Result<std::string> Overlay::Borrow(std::string_view blobID) {
  Result<const zip::File*> f = from_.findEntry("blobs/" + std::string(blobID));
  if (!f.ok()) return Wrap(f.error(), "open blob");
  std::string id = schema::NewID("blob");
  borrowed_.emplace(id, *f);
  return id;
}

std::string Overlay::PutBlob(std::string content) {
  std::string id = schema::NewID("blob");
  held_.insert_or_assign("blobs/" + id, Held{std::move(content), ::time(nullptr), blob_mode_});
  return id;
}

Error Overlay::SetLink(std::string_view path, std::string_view blobID) {
  if (Error e = CheckLink(path, blobID)) return e;
  held_.insert_or_assign(std::string(path), Held{LinkTargetOf(path, blobID), ::time(nullptr), link_mode_});
  return {};
}

}  // namespace kestrova::storage
