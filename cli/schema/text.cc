#include "cli/schema/text.h"

#include <limits>

namespace kestrova::schema::internal {

namespace {

// A null value leaves every field as it was, as Fields does.
template <class T>
T& at(void* out) {
  return *static_cast<T*>(out);
}

bool strList(json::Scanner& s, std::vector<std::string>& out) {
  if (!s.BeginArray()) return false;
  while (s.NextItem()) {
    std::string& e = out.emplace_back();
    if (!s.Null() && !s.String(e)) return false;
  }
  return s.ok();
}

bool base64All(std::vector<std::string>& list) {
  for (std::string& e : list) {
    Result<std::string> b = json::Base64Decode(e);
    if (!b.ok()) return false;
    e = std::move(*b);
  }
  return true;
}

// The members of an object, each read by `value` into the map's entry for
// its key. A repeated key gives up: the decoded value keeps only its last.
template <class Map, class Value>
bool mapOf(json::Scanner& s, Map& out, Value value) {
  if (!s.BeginObject()) return false;
  std::string key;
  while (s.NextKey(key)) {
    auto [it, fresh] = out.try_emplace(key);
    if (!fresh || !value(it->second)) return false;
  }
  return s.ok();
}

// A list of strings (each may be null), checked only; `base64` checks
// that each is Base64 too.
bool skimStrs(json::Scanner& s, bool base64) {
  if (!s.BeginArray()) return false;
  std::string e;
  while (s.NextItem()) {
    if (s.Null()) continue;
    if (!(base64 ? s.String(e) && json::Base64Decode(e).ok() : s.SkipString())) return false;
  }
  return s.ok();
}

// mapOf, keeping only the keys, to tell a repeated one.
template <class Value>
bool skimMap(json::Scanner& s, Value value) {
  if (!s.BeginObject()) return false;
  std::vector<std::string> keys;
  std::string key;
  while (s.NextKey(key)) {
    for (const std::string& k : keys)
      if (k == key) return false;
    keys.push_back(key);
    if (!value()) return false;
  }
  return s.ok();
}

}  // namespace

bool TextFields::Read(json::Scanner& s) {
  if (n_ > kMaxMembers || !s.BeginObject()) return false;
  uint32_t seen = 0;
  size_t next = 0;  // records are written in declared order: try that first
  std::string_view key;
  while (s.NextKey(key)) {
    size_t i = next < n_ && members_[next].key == key ? next : n_;
    for (size_t j = 0; i == n_ && j < n_; ++j)
      if (members_[j].key == key) i = j;
    if (i == n_) {
      if (!s.Skip()) return false;
      continue;
    }
    if (seen & (1u << i)) return false;  // the decoded value keeps only the last
    seen |= 1u << i;
    if (!members_[i].read(s, members_[i].out)) return false;
    next = i + 1;
  }
  return s.ok();
}

bool TextFields::readStr(json::Scanner& s, void* out) { return s.Null() || s.String(at<std::string>(out)); }

bool TextFields::readOptStr(json::Scanner& s, void* out) {
  return s.Null() || s.String(at<std::optional<std::string>>(out).emplace());
}

bool TextFields::readBool(json::Scanner& s, void* out) { return s.Null() || s.Bool(at<bool>(out)); }

bool TextFields::readInt64(json::Scanner& s, void* out) { return s.Null() || s.Int(at<int64_t>(out)); }

bool TextFields::readInt(json::Scanner& s, void* out) {
  if (s.Null()) return true;
  int64_t v;
  if (!s.Int(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  at<int>(out) = static_cast<int>(v);
  return true;
}

bool TextFields::readUint16(json::Scanner& s, void* out) {
  if (s.Null()) return true;
  uint64_t v;
  if (!s.Uint(v) || v > 65535) return false;
  at<uint16_t>(out) = static_cast<uint16_t>(v);
  return true;
}

bool TextFields::readBytes(json::Scanner& s, void* out) {
  if (s.Null()) return true;
  std::string text;
  if (!s.String(text)) return false;
  Result<std::string> b = json::Base64Decode(text);
  if (!b.ok()) return false;
  at<std::optional<std::string>>(out) = std::move(*b);
  return true;
}

bool TextFields::readStrList(json::Scanner& s, void* out) {
  return s.Null() || strList(s, at<std::optional<std::vector<std::string>>>(out).emplace());
}

bool TextFields::readBytesList(json::Scanner& s, void* out) {
  if (s.Null()) return true;
  std::vector<std::string>& list = at<std::optional<std::vector<std::string>>>(out).emplace();
  return strList(s, list) && base64All(list);
}

bool TextFields::readChains(json::Scanner& s, void* out) {
  if (s.Null()) return true;
  auto& chains = at<std::optional<std::vector<std::vector<std::string>>>>(out).emplace();
  if (!s.BeginArray()) return false;
  while (s.NextItem()) {
    std::vector<std::string>& chain = chains.emplace_back();
    if (!s.Null() && !(strList(s, chain) && base64All(chain))) return false;
  }
  return s.ok();
}

bool TextFields::readStrMap(json::Scanner& s, void* out) {
  if (s.Null()) return true;
  return mapOf(s, at<std::optional<std::map<std::string, std::string>>>(out).emplace(),
               [&](std::string& v) { return s.Null() || s.String(v); });
}

bool TextFields::readBoolMap(json::Scanner& s, void* out) {
  if (s.Null()) return true;
  return mapOf(s, at<std::optional<std::map<std::string, bool>>>(out).emplace(),
               [&](bool& v) { return s.Null() || s.Bool(v); });
}

bool TextFields::readHeaders(json::Scanner& s, void* out) {
  if (s.Null()) return true;
  return mapOf(s, at<std::optional<HeaderMap>>(out).emplace(),
               [&](std::vector<std::string>& v) { return s.Null() || strList(s, v); });
}

bool TextFields::skimBytes(json::Scanner& s, void*) {
  if (s.Null()) return true;
  std::string text;
  return s.String(text) && json::Base64Decode(text).ok();
}

bool TextFields::skimStrList(json::Scanner& s, void*) { return s.Null() || skimStrs(s, false); }

bool TextFields::skimBytesList(json::Scanner& s, void*) { return s.Null() || skimStrs(s, true); }

bool TextFields::skimChains(json::Scanner& s, void*) {
  if (s.Null()) return true;
  if (!s.BeginArray()) return false;
  while (s.NextItem()) {
    if (!s.Null() && !skimStrs(s, true)) return false;
  }
  return s.ok();
}

bool TextFields::skimStrMap(json::Scanner& s, void*) {
  return s.Null() || skimMap(s, [&] { return s.Null() || s.SkipString(); });
}

bool TextFields::skimBoolMap(json::Scanner& s, void*) {
  bool v;
  return s.Null() || skimMap(s, [&] { return s.Null() || s.Bool(v); });
}

bool TextFields::skimHeaders(json::Scanner& s, void*) {
  return s.Null() || skimMap(s, [&] { return s.Null() || skimStrs(s, false); });
}

}  // namespace kestrova::schema::internal
