#pragma once
// Helpers shared by the files of the storage package.

#include <map>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace kestrova::storage {

// Copy buffer of PutBlob and Pack: large enough that syscalls are few,
// fixed so that memory does not grow with the blob.
inline constexpr size_t kPutBufferSize = 256 * 1024;
inline constexpr size_t kPackBufferSize = 1024 * 1024;

// Blob IDs are single names; anything else would reach outside blobs/.
bool ValidBlobID(std::string_view id);
// Why a link from tree path `path` to the blob cannot be made (wrapped as
// "calc rel path"), or nothing when it can.
Error CheckLink(std::string_view path, std::string_view blobID);
// The target of the link at tree path `path` (relative and clean): the
// blob's path relative to the link's directory, "../" per level.
std::string LinkTargetOf(std::string_view path, std::string_view blobID);

// The tags object: a JSON object of strings (null decodes as empty).
Result<std::map<std::string, std::string>> DecodeTags(const json::Value& v);
// Compact, keys in byte order, with this tool's escapes.
std::string EncodeTags(const std::map<std::string, std::string>& tags);

// The host name of a URL (no port, no IPv6 brackets), "" when it has none,
// or the parse error ("parse %q: ...").
Result<std::string> URLHostname(std::string_view raw);

}  // namespace kestrova::storage
