#include "cli/schema/fields.h"

namespace kestrova::schema::internal {

const char* TypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return "number";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    default: return "value";
  }
}

Fields::Fields(const json::Value& v, const char* record) : v_(v), record_(record) {
  if (!v.is_object()) {
    err_ = Error::New(std::string("cannot unmarshal ") + TypeName(v) + " into " + record);
  }
}

void Fields::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

void Fields::mismatch(const char* key, const json::Value& v, const char* want) {
  fail(Error::New(std::string("cannot unmarshal ") + TypeName(v) + " into " + record_ + "." +
                  key + " of type " + want));
}

const json::Value* Fields::find(const char* key) {
  if (err_) return nullptr;
  auto it = v_.find(std::string_view(key));  // one length, not one per comparison
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Fields::Str(const char* key, std::string& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void Fields::Str(const char* key, std::optional<std::string>& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void Fields::Bool(const char* key, bool& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mismatch(key, *v, "bool");
  out = v->get<bool>();
}

bool Fields::intOf(const char* key, const json::Value& v, int64_t lo, int64_t hi, int64_t& out) {
  bool ok = false;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    ok = out >= lo && out <= hi;
  } else if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    ok = u <= static_cast<uint64_t>(hi);
    out = static_cast<int64_t>(u);
  }
  // Fractions and exponents never fit an integer field.
  if (!ok) mismatch(key, v, "integer");
  return ok;
}

void Fields::Int(const char* key, int64_t& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  int64_t n;
  if (intOf(key, *v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), n)) {
    out = n;
  }
}

void Fields::Int(const char* key, int& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  int64_t n;
  if (intOf(key, *v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), n)) {
    out = static_cast<int>(n);
  }
}

void Fields::Uint16(const char* key, uint16_t& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  int64_t n;
  if (intOf(key, *v, 0, 65535, n)) out = static_cast<uint16_t>(n);
}

void Fields::Bytes(const char* key, std::optional<std::string>& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, *v, "bytes");
  Result<std::string> b = json::Base64Decode(v->get_ref<const std::string&>());
  if (!b.ok()) return fail(Wrap(b.error(), std::string(record_) + "." + key));
  out = std::move(*b);
}

bool Fields::strList(const char* key, const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) {
    mismatch(key, v, "list of strings");
    return false;
  }
  out.clear();
  for (const json::Value& e : v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) {
      mismatch(key, e, "string");
      return false;
    }
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool Fields::bytesList(const char* key, const json::Value& v, std::vector<std::string>& out) {
  if (!strList(key, v, out)) return false;
  for (std::string& s : out) {
    Result<std::string> b = json::Base64Decode(s);
    if (!b.ok()) {
      fail(Wrap(b.error(), std::string(record_) + "." + key));
      return false;
    }
    s = std::move(*b);
  }
  return true;
}

void Fields::StrList(const char* key, std::optional<std::vector<std::string>>& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  std::vector<std::string> l;
  if (strList(key, *v, l)) out = std::move(l);
}

void Fields::BytesList(const char* key, std::optional<std::vector<std::string>>& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  std::vector<std::string> l;
  if (bytesList(key, *v, l)) out = std::move(l);
}

void Fields::Chains(const char* key, std::optional<std::vector<std::vector<std::string>>>& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_array()) return mismatch(key, *v, "list of lists");
  std::vector<std::vector<std::string>> chains;
  for (const json::Value& e : *v) {
    std::vector<std::string>& chain = chains.emplace_back();
    if (!e.is_null() && !bytesList(key, e, chain)) return;
  }
  out = std::move(chains);
}

void Fields::StrMap(const char* key, std::optional<std::map<std::string, std::string>>& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_object()) return mismatch(key, *v, "map of strings");
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      m[k];
      continue;
    }
    if (!e.is_string()) return mismatch(key, e, "string");
    m[k] = e.get<std::string>();
  }
  out = std::move(m);
}

void Fields::BoolMap(const char* key, std::optional<std::map<std::string, bool>>& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_object()) return mismatch(key, *v, "map of bools");
  std::map<std::string, bool> m;
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      m[k] = false;
      continue;
    }
    if (!e.is_boolean()) return mismatch(key, e, "bool");
    m[k] = e.get<bool>();
  }
  out = std::move(m);
}

void Fields::Headers(const char* key, std::optional<HeaderMap>& out) {
  const json::Value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_object()) return mismatch(key, *v, "map of lists");
  HeaderMap m;
  for (const auto& [k, e] : v->items()) {
    std::vector<std::string>& values = m[k];
    if (!e.is_null() && !strList(key, e, values)) return;
  }
  out = std::move(m);
}

void WriteStr(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.String(*s); else w.Null();
}

void WriteBytes(json::Writer& w, const std::optional<std::string>& b) {
  if (b) w.Bytes(*b); else w.Null();
}

void WriteStrList(json::Writer& w, const std::optional<std::vector<std::string>>& l) {
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *l) w.String(s);
  w.EndArray();
}

void WriteBytesList(json::Writer& w, const std::optional<std::vector<std::string>>& l) {
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *l) w.Bytes(s);
  w.EndArray();
}

void WriteHeaders(json::Writer& w, const std::optional<HeaderMap>& h) {
  if (!h) {
    w.Null();
    return;
  }
  // std::map iterates keys in unsigned byte order.
  w.BeginObject();
  for (const auto& [k, values] : *h) {
    w.Key(k).BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace kestrova::schema::internal
