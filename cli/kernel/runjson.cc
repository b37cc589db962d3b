// RunJSON: kernel instructions as JSON, as the kernel script and the
// browser send them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "cli/kernel/kernel.h"
#include "cli/logging/log.h"
#include "cli/schema/message.h"

namespace kestrova::kernel {

namespace {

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
  Result<std::vector<json::Member>> members = json::Members(text);
  if (!members.ok()) {
    Result<json::Value> v = json::Parse(text);
    if (!v.ok()) return v.error();
    if (v->is_null()) return {};
    return Error::New(std::string("cannot unmarshal ") + typeName(*v) + " into " +
                      std::string(what));
  }
  // A key written twice keeps its last value, as members come in text order.
  for (const json::Member& m : *members) {
    for (const auto& [name, dst] : f.strings) {
      if (m.key != name) continue;
      Result<json::Value> v = json::Parse(m.raw);
      if (!v.ok()) return v.error();
      if (v->is_null()) continue;
      if (!v->is_string()) {
        return Error::New(std::string("cannot unmarshal ") + typeName(*v) + " into " +
                          std::string(what) + " field " + m.key + " of type string");
      }
      *dst = v->get<std::string>();
    }
    for (const auto& [name, dst] : f.raws) {
      if (m.key == name) *dst = m.raw;
    }
  }
  return {};
}

std::string callbackText(const Callback& extra) {
  return extra ? logging::Addr(&extra) : "<nil>";
}

}  // namespace

Result<Reply> Context::RunJSON(std::string_view data, Callback extra) const {
  return runInstruction(parseInstruction(data), std::move(extra));
}

Result<schema::Instruction> Context::parseInstruction(std::string_view data) {
  if (data.empty()) return Error::New("unexpected end of JSON input");
  return schema::Instruction::Parse(data);
}

Result<Reply> Context::runInstruction(Result<schema::Instruction> ins, Callback extra) const {
  std::string op = "<error>";
  auto fail = [&](Error err) -> Result<Reply> {
    logging::Info("failed to handle JSON kernel instruction",
                  {{"context", name_}, {"extra", callbackText(extra)}, {"op", op}, {"err", err}});
    return err;
  };

  if (!ins.ok()) return fail(Wrap(ins.error(), "decode instruction"));
  op = ins->Op;
  std::string_view insArgs = ins->Args;
  logging::Info("handling JSON kernel instruction",
                {{"context", name_}, {"op", op}, {"extra", callbackText(extra)}});

  auto argsErr = [&](Error err) { return fail(Wrap(err, op + ": decode args")); };
  auto made = [](Result<std::string> r) -> Result<Reply> {
    if (!r.ok()) return r.error();
    return Reply(std::move(*r));
  };
  Result<Reply> reply = Reply();
  if (op == "GET") {
    std::string key;
    if (Error err = decodeFields("GET args", insArgs, Fields{{{"key", &key}}, {}}))
      return argsErr(err);
    reply = get(key);
  } else if (op == "SET") {
    std::string key;
    std::string_view value;
    if (Error err = decodeFields("SET args", insArgs, Fields{{{"key", &key}}, {{"value", &value}}}))
      return argsErr(err);
    reply = made(SET(key, std::string(value)));
  } else if (op == "PUBLISH") {
    std::string topic;
    std::string_view body;
    if (Error err =
            decodeFields("PUBLISH args", insArgs, Fields{{{"topic", &topic}}, {{"data", &body}}}))
      return argsErr(err);
    reply = made(PUBLISH(topic, std::string(body)));
  } else if (op == "SUBSCRIBE") {
    std::string topic;
    if (Error err = decodeFields("SUBSCRIBE args", insArgs, Fields{{{"topic", &topic}}, {}}))
      return argsErr(err);
    if (!extra) return fail(Error::New(op + ": missing callback"));
    reply = made(SUBSCRIBE(std::nullopt, topic, extra));
  } else if (op == "GETBLOB") {
    std::string id;
    if (Error err = decodeFields("GETBLOB args", insArgs, Fields{{{"id", &id}}, {}}))
      return argsErr(err);
    reply = made(GETBLOB(id));
  } else if (op == "GETLINK") {
    std::string path;
    if (Error err = decodeFields("GETLINK args", insArgs, Fields{{{"path", &path}}, {}}))
      return argsErr(err);
    reply = made(GETLINK(path));
  } else {
    return fail(Error::New("unknown op: " + Quote(op)));
  }
  if (!reply.ok()) return fail(reply.error());
  return reply;
}

}  // namespace kestrova::kernel
