#include "cli/schema/message.h"

#include "cli/schema/fields.h"

namespace kestrova::schema {
namespace {

// Reads a record of one text member and one raw member.
Error parseTextAndRaw(std::string_view text, const char* record, const char* text_key,
                      std::string& text_out, const char* raw_key, std::string& raw_out) {
  Result<std::vector<json::Member>> members = json::Members(text);
  if (!members.ok()) {
    Result<json::Value> v = json::Parse(text);
    if (!v.ok()) return v.error();
    if (v->is_null()) return {};
    return Error::New(std::string("cannot unmarshal ") + internal::TypeName(*v) + " into " +
                      record);
  }
  for (const json::Member& m : *members) {
    if (m.key == text_key) {
      Result<json::Value> v = json::Parse(m.raw);
      if (!v.ok()) return v.error();
      if (v->is_null()) continue;
      if (!v->is_string()) {
        return Error::New(std::string("cannot unmarshal ") + internal::TypeName(*v) + " into " +
                          record + "." + text_key + " of type string");
      }
      text_out = v->get<std::string>();
    } else if (m.key == raw_key) {
      raw_out = std::string(m.raw);
    }
  }
  return {};
}

Result<std::string> finish(json::Writer& w, const char* raw_key) {
  if (Error e = w.error()) return Wrap(e, raw_key);
  return w.Take();
}

}  // namespace

void Message::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("type").String(Type);
  w.Key("data").Raw(Data);
  w.EndObject();
}

Result<std::string> Message::JSON() const {
  json::Writer w;
  Write(w);
  return finish(w, "data");
}

Result<Message> Message::Parse(std::string_view text) {
  Message m;
  if (Error e = parseTextAndRaw(text, "Message", "type", m.Type, "data", m.Data)) return e;
  return m;
}

void Stream::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("manifest");
  if (Manifest) Manifest->Write(w); else w.Null();
  w.EndObject();
}

std::string Stream::JSON() const {
  json::Writer w;
  Write(w);
  return w.Take();
}

Result<Stream> Stream::Parse(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  Stream s;
  if (v->is_null()) return s;
  internal::Fields f(*v, "Stream");
  f.Record("manifest", s.Manifest);
  if (Error e = f.err()) return e;
  return s;
}

void Instruction::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("op").String(Op);
  w.Key("args").Raw(Args);
  w.EndObject();
}

Result<std::string> Instruction::JSON() const {
  json::Writer w;
  Write(w);
  return finish(w, "args");
}

Result<Instruction> Instruction::Parse(std::string_view text) {
  Instruction in;
  if (Error e = parseTextAndRaw(text, "Instruction", "op", in.Op, "args", in.Args)) return e;
  return in;
}

}  // namespace kestrova::schema
