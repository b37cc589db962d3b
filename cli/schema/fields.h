#pragma once
// Internal to schema: typed reading of record members from decoded JSON.
// A member that is missing or null leaves its field as it was (empty); a
// member of the wrong type fails the whole record, naming the member.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace kestrova::schema::internal {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

class Fields {
 public:
  // `record` names the record in errors. Refuses anything but an object.
  Fields(const json::Value& v, const char* record);

  void Str(const char* key, std::string& out);
  void Str(const char* key, std::optional<std::string>& out);
  void Bool(const char* key, bool& out);
  void Int(const char* key, int64_t& out);
  void Int(const char* key, int& out);
  void Uint16(const char* key, uint16_t& out);
  void Bytes(const char* key, std::optional<std::string>& out);
  void BytesList(const char* key, std::optional<std::vector<std::string>>& out);
  void Chains(const char* key, std::optional<std::vector<std::vector<std::string>>>& out);
  void StrList(const char* key, std::optional<std::vector<std::string>>& out);
  void StrMap(const char* key, std::optional<std::map<std::string, std::string>>& out);
  void BoolMap(const char* key, std::optional<std::map<std::string, bool>>& out);
  void Headers(const char* key, std::optional<HeaderMap>& out);
  template <class T>
  void Record(const char* key, std::optional<T>& out) {
    const json::Value* v = find(key);
    if (v == nullptr) return;
    Result<T> r = T::FromValue(*v);
    if (!r.ok()) {
      fail(r.error());
      return;
    }
    out = std::move(*r);
  }
  // A record that is never absent: null or missing leaves it empty.
  template <class T>
  void Record(const char* key, T& out) {
    std::optional<T> r;
    Record(key, r);
    if (r) out = std::move(*r);
  }

  // The first failure, or none.
  Error err() const { return err_; }

 private:
  // The member's value, or nullptr when missing, null or after a failure.
  const json::Value* find(const char* key);
  void mismatch(const char* key, const json::Value& v, const char* want);
  void fail(Error e);
  bool intOf(const char* key, const json::Value& v, int64_t lo, int64_t hi, int64_t& out);
  bool strList(const char* key, const json::Value& v, std::vector<std::string>& out);
  bool bytesList(const char* key, const json::Value& v, std::vector<std::string>& out);

  const json::Value& v_;
  const char* record_;
  Error err_;
};

// The JSON type name of `v` as errors print it.
const char* TypeName(const json::Value& v);

// Writes optional text, lists and maps: null when never set.
void WriteStr(json::Writer& w, const std::optional<std::string>& s);
void WriteBytes(json::Writer& w, const std::optional<std::string>& b);
void WriteStrList(json::Writer& w, const std::optional<std::vector<std::string>>& l);
void WriteBytesList(json::Writer& w, const std::optional<std::vector<std::string>>& l);
void WriteHeaders(json::Writer& w, const std::optional<HeaderMap>& h);

}  // namespace kestrova::schema::internal
