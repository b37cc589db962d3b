// Choosing what the slice holds: the exchanges that the window's loads and
// transitions need, the events that go with them, and the seed.

#include <algorithm>

#include "cli/cmd/cut/slice.h"
#include "cli/logging/log.h"

namespace kestrova::cut {

namespace {

constexpr char kCreated[] = "exchange.created";

// An input exchange: its ID and what the selection reads of it.
using InExchange = std::map<std::string, ExchangeRef>::value_type;

bool isExchangeEvent(const std::string& type) {
  return type == kCreated || type == "exchange.completed" || type == "exchange.request_completed" ||
         type == "exchange.response_completed";
}

// The exchange.created events before the window's end, indexed so that a
// cached load finds the exchange it reused (the nearest earlier
// exchange.created whose exchange has the load's cache key) without walking
// the journal back once per load. The walk's outcome is kept exactly: an
// earlier event that the walk could not get past (its data does not decode,
// or its exchange is linked but missing) fails the load when it is nearer
// than the match.
class CreatedIndex {
 public:
  explicit CreatedIndex(In& in) {
    for (int64_t j = 0; j < in.end; ++j) {
      const schema::Event& ev = in.events[static_cast<size_t>(j)];
      if (ev.Type != kCreated) continue;
      Result<std::string> id = ReadExchangeID(ev);
      if (!id.ok()) {
        stops_.push_back({j, Wrap(id.error(), "re-decode data"), ""});
        continue;
      }
      // Exchanges that were never stored (no link) are passed over.
      if (!in.archive->GetLink(kExchangesPrefix + *id + ".json").ok()) continue;
      auto it = in.exchanges.find(*id);
      if (it == in.exchanges.end()) {
        stops_.push_back({j, Error(), *id});
        continue;
      }
      const std::optional<std::string>& key = it->second.cache_key;
      if (key) by_key_[*key].push_back({j, &*it});
    }
  }

  struct Hit {
    int64_t j = -1;
    const InExchange* exchange = nullptr;  // null: no match
  };

  // What the walk back from event `i` for `key` meets first.
  Result<Hit> Find(const In& in, int64_t i, const std::string& key) const {
    Hit hit;
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      const std::vector<Hit>& hits = it->second;
      auto after = std::lower_bound(hits.begin(), hits.end(), i, [](const Hit& h, int64_t v) { return h.j < v; });
      if (after != hits.begin()) hit = *std::prev(after);
    }
    auto after = std::lower_bound(stops_.begin(), stops_.end(), i, [](const Stop& s, int64_t v) { return s.j < v; });
    if (after == stops_.begin()) return hit;
    const Stop& stop = *std::prev(after);
    if (stop.j < hit.j) return hit;
    if (stop.err) return stop.err;
    const schema::Event& load = in.events[static_cast<size_t>(i)];
    const schema::Event& created = in.events[static_cast<size_t>(stop.j)];
    return Error::New("[i=" + std::to_string(i) + "]=" + load.EventID + ": events[j=" + std::to_string(stop.j) +
                      "]=" + created.EventID + ": exchange " + Quote(stop.exchange_id) + " not found");
  }

 private:
  struct Stop {
    int64_t j;
    Error err;                // the data did not decode
    std::string exchange_id;  // else: linked, but not among the exchanges
  };
  std::vector<Stop> stops_;                           // ascending j
  std::map<std::string, std::vector<Hit>> by_key_;  // cache key -> ascending j
};

class Selector {
 public:
  Selector(In& in, Out& out) : in_(in), out_(out) {
    for (const InExchange& ex : in.exchanges) by_manifest_[ex.second.manifest_id].push_back(&ex);
  }

  Error Load(int64_t i) {
    const schema::Event& ev = in_.events[static_cast<size_t>(i)];
    Result<LoadView> v = ReadLoad(ev);
    if (!v.ok()) return Wrap(v.error(), "re-decode data");
    const std::string at = "i=" + std::to_string(i);
    if (v->request_id.empty()) return Error::New(at + ": url.load missing manifest ID");
    if (v->was_cached) {
      if (v->cache_key.empty()) return Error::New(at + ": url.load missing cache_key");
      if (!created_) created_.emplace(in_);
      Result<CreatedIndex::Hit> hit = created_->Find(in_, i, v->cache_key);
      if (!hit.ok()) return hit.error();
      if (hit->exchange) {
        logging::Debug("matched url.load by cache key",
                       {{"i", ev.EventID}, {"j", in_.events[static_cast<size_t>(hit->j)].EventID},
                        {"method", v->method}, {"url", v->url}, {"manifest", v->request_id},
                        {"exchange", hit->exchange->first}});
        add(v->request_id, *hit->exchange);
      }
    } else if (!matched(v->request_id)) {
      for (const InExchange* ex : answering(v->request_id)) {
        const ExchangeRef& m = ex->second;
        logging::Debug("matched url.load by manifest ID", {{"i", ev.EventID}, {"method", m.method}, {"url", m.url},
                                                            {"manifest", m.manifest_id}, {"exchange", ex->first}});
        add(v->request_id, *ex);
      }
    }
    if (!matched(v->request_id)) {
      logging::Error("failed to match url.load",
                     {{"i", i}, {"method", v->method}, {"url", v->url}, {"manifest", v->request_id}});
    }
    return {};
  }

  Error Transition(int64_t i) {
    const schema::Event& ev = in_.events[static_cast<size_t>(i)];
    Result<TransitionView> v = ReadTransition(ev);
    if (!v.ok()) return Wrap(v.error(), "re-decode data");
    const std::string at = "i=" + std::to_string(i);
    if (v->request_id.empty()) return Error::New(at + ": page.transition missing manifest ID");
    if (v->is_same_document) return Error::New(at + ": page.transition is the same document");
    if (!matched(v->request_id)) {
      const std::vector<const InExchange*>& found = answering(v->request_id);
      if (!found.empty()) {
        const InExchange& ex = *found.front();
        logging::Debug("matched page.transition by manifest ID",
                       {{"i", i}, {"method", v->method}, {"url", v->url}, {"manifest", v->request_id},
                        {"exchange", ex.first}});
        add(v->request_id, ex);
      }
    }
    if (!matched(v->request_id)) {
      logging::Error("failed to match page.transition",
                     {{"i", i}, {"method", v->method}, {"url", v->url}, {"manifest", v->request_id}});
    }
    return {};
  }

 private:
  bool matched(const std::string& manifest_id) const { return out_.manifests.contains(manifest_id); }

  // The input exchanges whose manifest carries `manifest_id`, in ascending
  // exchange ID.
  const std::vector<const InExchange*>& answering(const std::string& manifest_id) const {
    static const std::vector<const InExchange*> kNone;
    auto it = by_manifest_.find(manifest_id);
    return it == by_manifest_.end() ? kNone : it->second;
  }

  void add(const std::string& manifest_id, const InExchange& ex) {
    out_.manifests.insert(manifest_id);
    out_.exchanges[ex.first] = &ex.second;
  }

  In& in_;
  Out& out_;
  std::map<std::string, std::vector<const InExchange*>> by_manifest_;
  std::optional<CreatedIndex> created_;  // made for the first cached load
};

}  // namespace

Error SelectExchanges(In& in, Out& out) {
  logging::Info("populating output exchanges");
  Selector s(in, out);
  for (int64_t i = in.start; i < in.end; ++i) {
    if (in.events[static_cast<size_t>(i)].Type != "url.load") continue;
    if (Error e = s.Load(i)) return e;
  }
  for (int64_t i = in.start; i < in.end; ++i) {
    if (in.events[static_cast<size_t>(i)].Type != "page.transition") continue;
    if (Error e = s.Transition(i)) return e;
  }
  return {};
}

Error SelectEvents(In& in, Out& out) {
  logging::Info("populating output events");
  for (int64_t i = 0; i < in.start; ++i) {
    schema::Event& ev = in.events[static_cast<size_t>(i)];
    const std::string at = std::to_string(i);
    if (ev.Type == "url.load") {
      Result<LoadView> v = ReadLoad(ev);
      if (!v.ok()) return Wrap(v.error(), "re-decode data: " + at);
      if (out.manifests.contains(v->request_id)) out.events.push_back(&ev);
    } else if (isExchangeEvent(ev.Type)) {
      Result<std::string> id = ReadExchangeID(ev);
      if (!id.ok()) return Wrap(id.error(), "re-decode data: " + at);
      if (out.exchanges.contains(*id)) out.events.push_back(&ev);
    }
  }
  for (int64_t i = in.start; i < in.end; ++i) out.events.push_back(&in.events[static_cast<size_t>(i)]);
  return {};
}

void SelectSeed(In& in, Out& out) {
  logging::Info("populating output seed");
  for (int64_t i = 0; i < in.start; ++i) {
    schema::Event& ev = in.events[static_cast<size_t>(i)];
    if (ev.Type.starts_with("cookie.") || ev.Type.starts_with("localstorage.")) out.seed.push_back(&ev);
  }
}

}  // namespace kestrova::cut
