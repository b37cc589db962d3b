#pragma once
// Internal to schema: checking that a record's text is in written form,
// i.e. exactly the bytes Write gives for the record it decodes to, without
// decoding it. A record's members come from the same `fieldsOf` list that
// the readers use (see text.h); FormFields then takes only the one spelling
// Write has for each value: members in declared order and nothing else, no
// white space, optional values as null, set lists and maps as [] and {},
// map keys in ascending byte order, integers as std::to_string spells them,
// padded Base64 whose unused bits are zero, and strings escaped as
// json::Writer escapes them.
//
// It answers false wherever it is not sure, for any text: false decides
// nothing, and the caller decodes and writes the record as usual.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/schema/fields.h"

namespace kestrova::schema::internal {

// Where a check stands in the text; it moves past what it accepts.
struct FormCursor {
  const char* p;
  const char* end;
};

// Checks one record object of type T at `c`; defined where the records list
// their members.
template <class T>
bool CheckForm(FormCursor& c);

class FormFields {
 public:
  void Str(const char* key, std::string&) { add(key, kStr); }
  void Str(const char* key, std::optional<std::string>&) { add(key, kOptStr); }
  void Bool(const char* key, bool&) { add(key, kBool); }
  void Int(const char* key, int64_t&) { add(key, kInt64); }
  void Int(const char* key, int&) { add(key, kInt); }
  void Uint16(const char* key, uint16_t&) { add(key, kUint16); }
  void Bytes(const char* key, std::optional<std::string>&) { add(key, kBytes); }
  void BytesList(const char* key, std::optional<std::vector<std::string>>&) { add(key, kBytesList); }
  void Chains(const char* key, std::optional<std::vector<std::vector<std::string>>>&) { add(key, kChains); }
  void StrList(const char* key, std::optional<std::vector<std::string>>&) { add(key, kStrList); }
  void StrMap(const char* key, std::optional<std::map<std::string, std::string>>&) { add(key, kStrMap); }
  void BoolMap(const char* key, std::optional<std::map<std::string, bool>>&) { add(key, kBoolMap); }
  void Headers(const char* key, std::optional<HeaderMap>&) { add(key, kHeaders); }
  template <class T>
  void Record(const char* key, std::optional<T>&) {
    add(key, kOptRecord, [](FormCursor& c) { return CheckForm<T>(c); });
  }
  template <class T>
  void Record(const char* key, T&) {
    add(key, kRecord, [](FormCursor& c) { return CheckForm<T>(c); });
  }
  // The member named last is a bool that Write puts only when it is true.
  void WrittenOnlyWhenTrue() {
    if (n_ > 0 && n_ <= kMaxMembers && members_[n_ - 1].kind == kBool) members_[n_ - 1].kind = kTrueOrAbsent;
    else n_ = kMaxMembers + 1;  // not as described: Check gives up
  }

  // Whether one object at `c` holds exactly the members named so far, in
  // that order, each in written form.
  bool Check(FormCursor& c) const;

 private:
  enum Kind : uint8_t {
    kStr, kOptStr, kBool, kTrueOrAbsent, kInt64, kInt, kUint16, kBytes, kBytesList, kChains,
    kStrList, kStrMap, kBoolMap, kHeaders, kRecord, kOptRecord,
  };
  using CheckFn = bool (*)(FormCursor&);
  struct Member {
    std::string_view key;
    Kind kind;
    CheckFn record;
  };
  static constexpr size_t kMaxMembers = 32;

  void add(const char* key, Kind kind, CheckFn record = nullptr) {
    if (n_ < kMaxMembers) members_[n_] = {key, kind, record};
    ++n_;  // past the bound, Check gives up
  }
  static bool value(FormCursor& c, const Member& m);

  Member members_[kMaxMembers];
  size_t n_ = 0;
};

}  // namespace kestrova::schema::internal
