// Reading the input archive: its journal, the window, its exchanges.

#include "base/json/json.h"
#include "cli/cmd/cut/slice.h"
#include "cli/logging/log.h"

namespace kestrova::cut {

namespace {

// Appends every event of the journal blob to in.events.
Error readEvents(In& in) {
  Result<std::string> id = in.archive->GetLink(kJournalPath);
  if (!id.ok()) return Wrap(id.error(), "get link");
  Result<std::unique_ptr<io::ReadCloser>> blob = in.archive->GetBlob(*id);
  if (!blob.ok()) return Wrap(blob.error(), "get blob");
  schema::JournalReader journal(**blob);
  Error err;
  for (;;) {
    Result<schema::Event> ev = journal.Next();
    if (!ev.ok()) {
      if (!Is(ev.error(), ErrEOF())) err = Wrap(ev.error(), "decode event");
      break;
    }
    if (logging::DebugEnabled()) logging::Debug(ev->EventID, {{"i", in.events.size()}, {"type", ev->Type}});
    in.events.push_back(std::move(*ev));
  }
  (void)(*blob)->Close();
  return err;
}

// A view of `data` that reads members by name.
class DataView {
 public:
  DataView(const json::Value& data, const char* view) : data_(data), view_(view) {
    if (!data.is_null() && !data.is_object())
      err_ = Error::New(std::string("cannot unmarshal ") + data.type_name() + " into " + view);
  }
  void Str(const char* key, std::string& out) {
    if (const json::Value* v = find(key, "string", &json::Value::is_string)) out = v->get<std::string>();
  }
  void Bool(const char* key, bool& out) {
    if (const json::Value* v = find(key, "bool", &json::Value::is_boolean)) out = v->get<bool>();
  }
  Error err() const { return err_; }

 private:
  const json::Value* find(const char* key, const char* want, bool (json::Value::*is)() const noexcept) {
    if (err_ || !data_.is_object()) return nullptr;
    auto it = data_.find(key);
    if (it == data_.end() || it->is_null()) return nullptr;
    if (!((*it).*is)()) {
      err_ = Error::New(std::string("cannot unmarshal ") + it->type_name() + " into " + view_ + "." + key +
                        " of type " + want);
      return nullptr;
    }
    return &*it;
  }
  const json::Value& data_;
  const char* view_;
  Error err_;
};

}  // namespace

Result<LoadView> ReadLoad(const schema::Event& ev) {
  LoadView v;
  DataView d(ev.Data, "url.load");
  d.Str("cache_key", v.cache_key);
  d.Str("kestrova_request_id", v.request_id);
  d.Str("method", v.method);
  d.Str("url", v.url);
  d.Bool("was_cached", v.was_cached);
  if (Error e = d.err()) return e;
  return v;
}

Result<TransitionView> ReadTransition(const schema::Event& ev) {
  TransitionView v;
  DataView d(ev.Data, "page.transition");
  d.Str("method", v.method);
  d.Str("url", v.url);
  d.Str("kestrova_request_id", v.request_id);
  d.Bool("is_same_document", v.is_same_document);
  if (Error e = d.err()) return e;
  return v;
}

Result<std::string> ReadExchangeID(const schema::Event& ev) {
  std::string id;
  DataView d(ev.Data, ev.Type.c_str());
  d.Str("exchange_id", id);
  if (Error e = d.err()) return e;
  return id;
}

Error ReadJournal(In& in) {
  logging::Info("populating input events");
  if (Error e = readEvents(in))
    return Error::New("read input journal: " + e.message() + " (len=" + std::to_string(in.events.size()) + ")");
  logging::Info("populated input events", {{"total", in.events.size()}});
  return {};
}

Error ResolveWindow(In& in, const std::string& start, const std::string& end) {
  const int64_t n = static_cast<int64_t>(in.events.size());
  if (start.empty()) in.start = 0;
  if (end.empty()) in.end = n;
  // Later events of a repeated ID win. An absent flag names no event, not
  // one without an ID.
  for (int64_t i = 0; i < n; ++i) {
    const std::string& id = in.events[static_cast<size_t>(i)].EventID;
    if (!start.empty() && id == start) in.start = i;
    if (!end.empty() && id == end) in.end = i;
  }
  auto typeAt = [&](int64_t i) -> const std::string& { return in.events[static_cast<size_t>(i)].Type; };
  if (in.start == -1) return Error::New("start event " + Quote(start) + ": not found");
  if (in.start >= n) return Error::New("start=0: the journal has no events");
  if (typeAt(in.start) != "page.transition") {
    return Error::New("start=" + std::to_string(in.start) + ": " + start + ": type=" + Quote(typeAt(in.start)) +
                      ": not a page transition");
  }
  if (in.end == -1) return Error::New("end event: " + Quote(end) + ": not found");
  if (in.end < n && typeAt(in.end) != "page.transition") {
    return Error::New("end=" + std::to_string(in.end) + ": " + end + ": type=" + Quote(typeAt(in.end)) +
                      ": not a page transition");
  }
  const std::string range = "start=" + std::to_string(in.start) + ", end=" + std::to_string(in.end);
  if (in.start == in.end) return Error::New(range + ": same event");
  if (in.end < in.start) return Error::New(range + ": bad order");
  logging::Info("found window range indices", {{"start", in.start}, {"end", in.end}});
  return {};
}

namespace {

// Keeps what the selection reads of the exchange in blob `blobID` (a
// skimmed record, which fails as the whole one would); the record itself
// goes.
Error addExchange(In& in, const std::string& blobID, Result<schema::Exchange> ex) {
  if (!ex.ok()) return Wrap(ex.error(), "create exchange");
  if (!ex->Manifest) return Error::New("malformed manifest");
  schema::Manifest& m = *ex->Manifest;
  ExchangeRef ref{blobID, std::move(m.KestrovaRequestID), std::move(m.CacheKey), std::move(m.Method),
                  std::move(m.URL)};
  in.exchanges.insert_or_assign(std::move(ex->ExchangeID), std::move(ref));
  return {};
}

// Reads the exchange in blob `blobID` through its own reader; a blob that
// the batch could not take comes here and fails with its own error.
Error readExchange(In& in, const std::string& blobID) {
  Result<std::unique_ptr<io::ReadCloser>> blob = in.archive->GetBlob(blobID);
  if (!blob.ok()) return Wrap(blob.error(), "get blob");
  Result<schema::Exchange> ex = schema::NewExchangeFromJSON(**blob);
  (void)(*blob)->Close();
  return addExchange(in, blobID, std::move(ex));
}

using Links = std::map<std::string, std::string>;  // tree path -> blob ID

// Reads the exchanges of the links in [from, to).
Error readExchanges(In& in, Links::const_iterator from, Links::const_iterator to) {
  std::vector<std::string> ids;
  for (auto it = from; it != to; ++it) ids.push_back(it->second);
  std::vector<std::optional<std::string>> texts = in.archive->ReadSmallBlobs(ids);
  size_t i = 0;
  for (auto it = from; it != to; ++it, ++i) {
    Error e = texts[i] ? addExchange(in, it->second, schema::SkimExchangeFromJSON(*texts[i]))
                      : readExchange(in, it->second);
    if (e) return Wrap(e, "exchange graph: " + it->first);
  }
  return {};
}

}  // namespace

Error ReadExchanges(In& in) {
  logging::Info("populating input exchanges");
  Result<Links> links = in.archive->ListLinks(std::string(kExchangesPrefix) + "*");
  if (!links.ok()) return Wrap(links.error(), "list exchanges");
  for (auto it = links->begin(); it != links->end();) {
    auto from = it;
    for (size_t n = 0; n < kExchangeBatch && it != links->end(); ++n) ++it;
    if (Error e = readExchanges(in, from, it)) return e;
  }
  logging::Info("populated input exchanges", {{"total", in.exchanges.size()}});
  return {};
}

}  // namespace kestrova::cut
