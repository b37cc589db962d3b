#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "base/timefmt/time.h"
#include "cli/logging/log.h"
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

// Where the journal's last line begins: just after its last newline (0
// when there is none). Read backwards in pieces: a journal may be large.
Result<int64_t> lastLineStart(io::File& f, int64_t size) {
  std::string buf(64 * 1024, '\0');
  for (int64_t end = size; end > 0;) {
    int64_t from = std::max<int64_t>(0, end - static_cast<int64_t>(buf.size()));
    std::span<char> piece(buf.data(), static_cast<size_t>(end - from));
    if (Error e = f.ReadAt(piece, from)) return e;
    std::string_view seen(piece.data(), piece.size());
    if (size_t nl = seen.rfind('\n'); nl != std::string_view::npos) return from + static_cast<int64_t>(nl) + 1;
    end = from;
  }
  return 0;
}

}  // namespace

// Every journal line ends with a newline, so a last line without one was
// cut off as it was written (a full disk, a crash). Unless it happens to be
// whole, it is dropped: the rest of the recording still makes an archive.
Error Workspace::dropTornJournalLine(std::string_view blobID) {
  std::string path = blobPath(blobID);
  Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_RDWR);
  if (!f.ok()) return f.error();
  Result<int64_t> size = (*f)->Size();
  if (!size.ok()) return size.error();
  Result<int64_t> start = lastLineStart(**f, *size);
  if (!start.ok()) return start.error();
  std::string last(static_cast<size_t>(*size - *start), '\0');
  if (Error e = (*f)->ReadAt(last, *start)) return e;
  if (last.find_first_not_of(" \t\r\n") == std::string::npos || json::Parse(last).ok())
    return (*f)->Close();
  if (::ftruncate((*f)->fd(), *start) != 0) return PathError("truncate", path, errno);
  logging::Warn("dropped a torn last journal line", {{"bytes", static_cast<int64_t>(last.size())}});
  return (*f)->Close();
}

Error Workspace::Finalize() {
  if (Error e = SetTag("finished_at", timefmt::FormatRFC3339Nano(timefmt::Now())))
    return Wrap(e, "set finished_at");
  Result<std::string> journal = GetLink("tree/v1/journal.json");
  if (!journal.ok()) return {};
  if (Error e = dropTornJournalLine(*journal)) return Wrap(e, "repair journal");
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
