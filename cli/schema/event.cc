#include "cli/schema/event.h"

#include "cli/schema/fields.h"
#include "cli/schema/id.h"
#include "cli/schema/text.h"

namespace kestrova::schema {

void Event::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("event_id").String(EventID);
  w.Key("time").Time(Time);
  w.Key("type").String(Type);
  w.Key("data").Value(Data);
  if (Attachment) w.Key("attachment").Raw(*Attachment);
  w.EndObject();
}

Result<std::string> Event::JSON() const {
  json::Writer w;
  Write(w);
  if (Error e = w.error()) return Wrap(e, "attachment");
  return w.Take();
}

namespace {

// One member of an event read from `s` into `ev`; false gives up.
bool readEventMember(json::Scanner& s, std::string_view key, Event& ev) {
  if (key == "event_id" || key == "type") return s.Null() || s.String(key == "type" ? ev.Type : ev.EventID);
  if (key == "time") {
    std::string t;
    if (s.Null()) {
      ev.Time = timefmt::Time{};
      return true;
    }
    if (!s.String(t)) return false;
    Result<timefmt::Time> parsed = timefmt::ParseRFC3339(t);
    if (!parsed.ok()) return false;
    ev.Time = *parsed;
    return true;
  }
  if (key != "data" && key != "attachment") return s.Skip();
  std::string_view raw;
  if (!s.Raw(raw)) return false;
  if (key == "attachment") {
    if (raw == "null") ev.Attachment.reset();
    else ev.Attachment = std::string(raw);
    return true;
  }
  Result<json::Value> v = json::Parse(raw);
  if (!v.ok()) return false;
  ev.Data = std::move(*v);
  return true;
}

}  // namespace

std::optional<Event> internal::ReadEventText(std::string_view text) {
  json::Scanner s(text);
  if (!s.BeginObject()) return std::nullopt;
  Event ev;
  std::string_view key;
  // Member by member, as the general path takes them: later duplicates
  // win, and a null name or type leaves what came before.
  while (s.NextKey(key))
    if (!readEventMember(s, key, ev)) return std::nullopt;
  if (!s.ok() || !s.Finish()) return std::nullopt;
  return ev;
}

Result<Event> Event::Parse(std::string_view text) {
  // A well-formed event is read in one pass over its text.
  if (std::optional<Event> ev = internal::ReadEventText(text)) return std::move(*ev);
  return internal::ParseEventMembers(text);
}

Result<Event> internal::ParseEventMembers(std::string_view text) {
  Result<std::vector<json::Member>> members = json::Members(text);
  if (!members.ok()) {
    // null decodes to an empty event, like any other absent record.
    if (Result<json::Value> v = json::Parse(text); v.ok() && v->is_null()) return Event{};
    if (Result<json::Value> v = json::Parse(text); v.ok()) {
      return Error::New(std::string("cannot unmarshal ") + internal::TypeName(*v) +
                        " into Event");
    }
    return members.error();
  }
  Event ev;
  auto text_of = [](const json::Member& m, std::string& out) -> Error {
    // Members has checked the text, so a string without escapes is its
    // bytes between the quotes.
    if (m.raw.size() >= 2 && m.raw.front() == '"' && m.raw.find('\\') == std::string_view::npos) {
      out.assign(m.raw.substr(1, m.raw.size() - 2));
      return {};
    }
    Result<json::Value> v = json::Parse(m.raw);
    if (!v.ok()) return v.error();
    if (v->is_null()) return {};
    if (!v->is_string()) {
      return Error::New(std::string("cannot unmarshal ") + internal::TypeName(*v) +
                        " into Event." + m.key + " of type string");
    }
    out = v->get<std::string>();
    return {};
  };
  // Later duplicates win, as they would in a map.
  for (const json::Member& m : *members) {
    if (m.key == "event_id") {
      if (Error e = text_of(m, ev.EventID)) return e;
    } else if (m.key == "type") {
      if (Error e = text_of(m, ev.Type)) return e;
    } else if (m.key == "time") {
      std::string t;
      if (m.raw == "null") {
        ev.Time = timefmt::Time{};
        continue;
      }
      if (Error e = text_of(m, t)) return e;
      Result<timefmt::Time> parsed = timefmt::ParseRFC3339(t);
      if (!parsed.ok()) return parsed.error();
      ev.Time = *parsed;
    } else if (m.key == "data") {
      Result<json::Value> v = json::Parse(m.raw);
      if (!v.ok()) return v.error();
      ev.Data = std::move(*v);
    } else if (m.key == "attachment") {
      if (m.raw == "null") ev.Attachment.reset();
      else ev.Attachment = std::string(m.raw);
    }
  }
  return ev;
}

Event NewEvent(std::string typ, json::Value data) {
  Event ev;
  ev.EventID = NewID("ev");
  ev.Time = timefmt::Now();
  ev.Type = std::move(typ);
  ev.Data = std::move(data);
  return ev;
}

Error AppendEvent(io::Writer& journal, const Event& ev) {
  Result<std::string> line = ev.JSON();
  if (!line.ok()) return line.error();
  line->push_back('\n');
  return journal.Write(*line);
}

Result<Event> JournalReader::Next() {
  Result<std::string_view> text = dec_.NextUnchecked();
  if (!text.ok()) return text.error();
  // A well-formed event is read in one pass, which checks its syntax as it
  // goes; anything else takes the checked general path.
  if (std::optional<Event> ev = internal::ReadEventText(*text)) return std::move(*ev);
  Result<std::string> raw = dec_.CheckRaw(*text);
  if (!raw.ok()) return raw.error();
  return internal::ParseEventMembers(*raw);
}

}  // namespace kestrova::schema
