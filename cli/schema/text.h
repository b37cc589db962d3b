#pragma once
// Internal to schema: filling records straight from their JSON text, the
// same members as Fields reads from a decoded value, without building that
// value. A record lists its members once, in a function template that
// takes either kind:
//
//   template <class F> void fieldsOf(F& f, TCP& t) {
//     f.Str("local_addr", t.LocalAddr);
//     f.Str("remote_addr", t.RemoteAddr);
//   }
//
// TextFields gives up (false) wherever Fields would fail and wherever it is
// not sure to decide as Fields would: a repeated key (the decoded value
// keeps only the last), a number that is not a plain integer, text that is
// not surely valid. The caller then decodes through Parse and Fields, which
// decide and word the error. What it does take, it takes exactly as they
// would.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/scanner.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"
#include "cli/schema/fields.h"

namespace kestrova::schema::internal {

// Reads one record object from the scanner into `out`; defined where the
// records list their members (a `fieldsOf` found beside the record type).
// A skim decides exactly as the whole read does but keeps only strings and
// scalars: lists, maps and byte strings are checked and left empty.
template <class T>
bool ReadRecord(json::Scanner& s, T& out, bool skim = false);

// The exchange record that `text` spells, when it is one JSON object that
// TextFields reads whole; none decides nothing.
std::optional<Exchange> ReadExchangeText(std::string_view text, bool skim = false);

// The event that `text` spells, read in one pass, when it is one JSON
// object read without doubt; none decides nothing. ParseEventMembers is the
// general path that Event::Parse takes then, and that words the errors.
std::optional<Event> ReadEventText(std::string_view text);
Result<Event> ParseEventMembers(std::string_view text);

class TextFields {
 public:
  // A skim checks lists, maps and byte strings without keeping them.
  explicit TextFields(bool skim = false) : skim_(skim) {}

  // Each names a member and where its value goes; Read fills them.
  void Str(const char* key, std::string& out) { add(key, &out, readStr); }
  void Str(const char* key, std::optional<std::string>& out) { add(key, &out, readOptStr); }
  void Bool(const char* key, bool& out) { add(key, &out, readBool); }
  void Int(const char* key, int64_t& out) { add(key, &out, readInt64); }
  void Int(const char* key, int& out) { add(key, &out, readInt); }
  void Uint16(const char* key, uint16_t& out) { add(key, &out, readUint16); }
  void Bytes(const char* key, std::optional<std::string>& out) { add(key, &out, skim_ ? skimBytes : readBytes); }
  void BytesList(const char* key, std::optional<std::vector<std::string>>& out) {
    add(key, &out, skim_ ? skimBytesList : readBytesList);
  }
  void Chains(const char* key, std::optional<std::vector<std::vector<std::string>>>& out) {
    add(key, &out, skim_ ? skimChains : readChains);
  }
  void StrList(const char* key, std::optional<std::vector<std::string>>& out) {
    add(key, &out, skim_ ? skimStrList : readStrList);
  }
  void StrMap(const char* key, std::optional<std::map<std::string, std::string>>& out) {
    add(key, &out, skim_ ? skimStrMap : readStrMap);
  }
  void BoolMap(const char* key, std::optional<std::map<std::string, bool>>& out) {
    add(key, &out, skim_ ? skimBoolMap : readBoolMap);
  }
  void Headers(const char* key, std::optional<HeaderMap>& out) { add(key, &out, skim_ ? skimHeaders : readHeaders); }
  template <class T>
  void Record(const char* key, std::optional<T>& out) {
    add(key, &out, skim_ ? readOptRecord<T, true> : readOptRecord<T, false>);
  }
  // A record that is never absent: null or missing leaves it empty.
  template <class T>
  void Record(const char* key, T& out) {
    add(key, &out, skim_ ? readRecord<T, true> : readRecord<T, false>);
  }

  // Reads one object from `s` into the members named so far; members of
  // other names are checked and passed over.
  bool Read(json::Scanner& s);

 private:
  using ReadFn = bool (*)(json::Scanner&, void*);
  struct Member {
    std::string_view key;
    void* out;
    ReadFn read;
  };
  static constexpr size_t kMaxMembers = 32;

  void add(const char* key, void* out, ReadFn read) {
    if (n_ < kMaxMembers) members_[n_] = {key, out, read};
    ++n_;  // past the bound, Read gives up
  }
  static bool readStr(json::Scanner& s, void* out);
  static bool readOptStr(json::Scanner& s, void* out);
  static bool readBool(json::Scanner& s, void* out);
  static bool readInt64(json::Scanner& s, void* out);
  static bool readInt(json::Scanner& s, void* out);
  static bool readUint16(json::Scanner& s, void* out);
  static bool readBytes(json::Scanner& s, void* out);
  static bool readBytesList(json::Scanner& s, void* out);
  static bool readChains(json::Scanner& s, void* out);
  static bool readStrList(json::Scanner& s, void* out);
  static bool readStrMap(json::Scanner& s, void* out);
  static bool readBoolMap(json::Scanner& s, void* out);
  static bool readHeaders(json::Scanner& s, void* out);
  template <class T, bool Skim>
  static bool readOptRecord(json::Scanner& s, void* out) {
    if (s.Null()) return true;
    return ReadRecord(s, static_cast<std::optional<T>*>(out)->emplace(), Skim);
  }
  template <class T, bool Skim>
  static bool readRecord(json::Scanner& s, void* out) {
    return s.Null() || ReadRecord(s, *static_cast<T*>(out), Skim);
  }
  // The skim's readers: they take what the readers above take, and keep
  // nothing.
  static bool skimBytes(json::Scanner& s, void* out);
  static bool skimBytesList(json::Scanner& s, void* out);
  static bool skimChains(json::Scanner& s, void* out);
  static bool skimStrList(json::Scanner& s, void* out);
  static bool skimStrMap(json::Scanner& s, void* out);
  static bool skimBoolMap(json::Scanner& s, void* out);
  static bool skimHeaders(json::Scanner& s, void* out);

  Member members_[kMaxMembers];
  size_t n_ = 0;
  bool skim_;
};

}  // namespace kestrova::schema::internal
