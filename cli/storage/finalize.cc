#include <dirent.h>

#include <optional>

#include "base/json/json.h"
#include "base/timefmt/time.h"
#include "cli/storage/internal.h"
#include "cli/storage/storage.h"

namespace kestrova::storage {

namespace {

// The two things Finalize reads from an event: its type and data.url.
struct EventFields {
  std::string type;
  std::optional<std::string> url;  // absent or null: none
};

Error typeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into event field " +
                    std::string(field) + " of type " + std::string(want));
}

Result<EventFields> eventFields(const json::Value& v) {
  EventFields ev;
  if (v.is_null()) return ev;
  if (!v.is_object()) return typeError(v, "event", "object");
  if (auto t = v.find("type"); t != v.end() && !t->is_null()) {
    if (!t->is_string()) return typeError(*t, "type", "string");
    ev.type = t->get<std::string>();
  }
  // Events carry any data; only an object's string "url" counts, and any
  // other shape simply has no URL rather than failing the recording.
  if (auto d = v.find("data"); d != v.end() && d->is_object()) {
    if (auto u = d->find("url"); u != d->end() && u->is_string()) ev.url = u->get<std::string>();
  }
  return ev;
}

// Every name in the directory, hidden ones included; none when it is
// missing or unreadable.
int64_t countEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int64_t n = 0;
  while (struct dirent* de = readdir(d)) {
    std::string_view name = de->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

Error Workspace::Finalize() {
  if (Error e = SetTag("finished_at", timefmt::FormatRFC3339Nano(timefmt::Now())))
    return Wrap(e, "set finished_at");
  Result<std::string> journal = GetLink("tree/v1/journal.json");
  if (!journal.ok()) return {};
  Result<std::unique_ptr<io::ReadCloser>> rc = GetBlob(*journal);
  if (!rc.ok()) return Wrap(rc.error(), "read journal");

  int64_t events = 0, transitions = 0;
  bool site_found = false;
  json::Decoder dec(**rc);
  Error err;
  for (;;) {
    // The journal may sit inside a larger document: a closing bracket
    // ends it like the end of data.
    Result<char> next = dec.Peek();
    if (!next.ok()) {
      if (!Is(next.error(), ErrEOF())) err = Wrap(next.error(), "decode journal event");
      break;
    }
    if (*next == ']' || *next == '}') break;
    Result<json::Value> v = dec.Next();
    if (!v.ok()) {
      err = Wrap(v.error(), "decode journal event");
      break;
    }
    Result<EventFields> ev = eventFields(*v);
    if (!ev.ok()) {
      err = Wrap(ev.error(), "decode journal event");
      break;
    }
    ++events;
    if (ev->type != "page.transition" || !ev->url) continue;
    if (!site_found) {
      Result<std::string> host = URLHostname(*ev->url);
      if (!host.ok()) {
        err = Wrap(host.error(), "parse page.transition url " + Quote(*ev->url));
        break;
      }
      if (!host->empty()) {
        if (Error e = SetTag("site", *host)) {
          err = Wrap(e, "set site tag");
          break;
        }
        site_found = true;
      }
    }
    ++transitions;
  }
  if (!err) {
    if (Error e = SetTag("num_events", std::to_string(events))) err = Wrap(e, "set num_events");
  }
  if (!err) {
    if (Error e = SetTag("num_page_transitions", std::to_string(transitions)))
      err = Wrap(e, "set num_page_transitions");
  }
  if (!err) {
    int64_t exchanges = countEntries(root_ + "/tree/v1/exchanges");
    if (Error e = SetTag("num_exchanges", std::to_string(exchanges))) err = Wrap(e, "set num_exchanges");
  }
  Error close = (*rc)->Close();
  return err ? err : close;
}

}  // namespace kestrova::storage
