// RunJSON: kernel instructions as JSON, as the kernel script and the
// browser send them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "cli/kernel/kernel.h"
#include "cli/logging/log.h"

namespace kestrova::kernel {

namespace {

// The members of one JSON object, with each value's raw text as it was
// written: stored values must keep their exact bytes, spacing included.
using Members = std::vector<std::pair<std::string, std::string_view>>;

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `i` is at the opening quote; returns the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Skips one value of text already known to be valid JSON. Iterative, so
// deep nesting costs no stack.
size_t skipValue(std::string_view s, size_t i) {
  size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // end of the enclosing container
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
    ++i;
  }
  return i;
}

// The members of the object `text` (valid JSON whose value is an object).
// A key written twice keeps its last value.
Members members(std::string_view text) {
  Members out;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t kend = skipString(text, i);
    std::string_view rawKey = text.substr(i, kend - i);
    std::string key;
    if (rawKey.find('\\') == std::string_view::npos) {
      key = rawKey.substr(1, rawKey.size() - 2);
    } else {
      Result<json::Value> k = json::Parse(rawKey);
      if (k.ok() && k->is_string()) key = k->get<std::string>();
    }
    i = skipSpace(text, kend);
    i = skipSpace(text, i + 1);  // the colon
    size_t vend = skipValue(text, i);
    std::string_view raw = text.substr(i, vend - i);
    bool replaced = false;
    for (auto& m : out) {
      if (m.first == key) {
        m.second = raw;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(std::move(key), raw);
    i = skipSpace(text, vend);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

const char* typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    default: return "number";
  }
}

// An object decoded into named fields: string fields take JSON strings
// (null leaves them empty), raw fields take any value's text.
struct Fields {
  std::vector<std::pair<std::string_view, std::string*>> strings;
  std::vector<std::pair<std::string_view, std::string_view*>> raws;
};

// Decodes `text` (one JSON value, or empty when the key was absent) into
// `f`. The error texts are the decoder's.
Error decodeFields(std::string_view what, std::string_view text, const Fields& f) {
  if (text.empty()) return Error::New("unexpected end of JSON input");
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (v->is_null()) return {};
  if (!v->is_object()) {
    return Error::New(std::string("cannot unmarshal ") + typeName(*v) + " into " +
                      std::string(what));
  }
  for (const auto& [key, raw] : members(text)) {
    for (const auto& [name, dst] : f.strings) {
      if (key != name) continue;
      const json::Value& fv = (*v)[key];
      if (fv.is_null()) continue;
      if (!fv.is_string()) {
        return Error::New(std::string("cannot unmarshal ") + typeName(fv) + " into " +
                          std::string(what) + " field " + key + " of type string");
      }
      *dst = fv.get<std::string>();
    }
    for (const auto& [name, dst] : f.raws) {
      if (key == name) *dst = raw;
    }
  }
  return {};
}

std::string callbackText(const Callback& extra) {
  return extra ? logging::Addr(&extra) : "<nil>";
}

}  // namespace

Result<std::string> Context::RunJSON(std::string_view data, Callback extra) const {
  std::string op = "<error>";
  auto fail = [&](Error err) -> Result<std::string> {
    logging::Info("failed to handle JSON kernel instruction",
                  {{"context", name_}, {"extra", callbackText(extra)}, {"op", op}, {"err", err}});
    return err;
  };

  std::string insOp;
  std::string_view insArgs;
  if (Error err = decodeFields("instruction", data,
                               Fields{{{"op", &insOp}}, {{"args", &insArgs}}})) {
    return fail(Wrap(err, "decode instruction"));
  }
  op = insOp;
  logging::Info("handling JSON kernel instruction",
                {{"context", name_}, {"op", op}, {"extra", callbackText(extra)}});

  auto argsErr = [&](Error err) { return fail(Wrap(err, op + ": decode args")); };
  Result<std::string> reply = std::string();
  if (op == "GET") {
    std::string key;
    if (Error err = decodeFields("GET args", insArgs, Fields{{{"key", &key}}, {}}))
      return argsErr(err);
    reply = GET(key);
  } else if (op == "SET") {
    std::string key;
    std::string_view value;
    if (Error err = decodeFields("SET args", insArgs, Fields{{{"key", &key}}, {{"value", &value}}}))
      return argsErr(err);
    reply = SET(key, std::string(value));
  } else if (op == "PUBLISH") {
    std::string topic;
    std::string_view body;
    if (Error err =
            decodeFields("PUBLISH args", insArgs, Fields{{{"topic", &topic}}, {{"data", &body}}}))
      return argsErr(err);
    reply = PUBLISH(topic, std::string(body));
  } else if (op == "SUBSCRIBE") {
    std::string topic;
    if (Error err = decodeFields("SUBSCRIBE args", insArgs, Fields{{{"topic", &topic}}, {}}))
      return argsErr(err);
    if (!extra) return fail(Error::New(op + ": missing callback"));
    reply = SUBSCRIBE(std::nullopt, topic, extra);
  } else if (op == "GETBLOB") {
    std::string id;
    if (Error err = decodeFields("GETBLOB args", insArgs, Fields{{{"id", &id}}, {}}))
      return argsErr(err);
    reply = GETBLOB(id);
  } else if (op == "GETLINK") {
    std::string path;
    if (Error err = decodeFields("GETLINK args", insArgs, Fields{{{"path", &path}}, {}}))
      return argsErr(err);
    reply = GETLINK(path);
  } else {
    return fail(Error::New("unknown op: " + Quote(op)));
  }
  if (!reply.ok()) return fail(reply.error());
  return reply;
}

}  // namespace kestrova::kernel
