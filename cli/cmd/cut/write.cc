// Writing the slice into the output workspace: every blob it needs copied
// from the input under a new ID, every link at the input's path.

#include "base/json/json.h"
#include "cli/cmd/cut/slice.h"
#include "cli/logging/log.h"

namespace kestrova::cut {

namespace {

// A copy of input blob `id` in the output (one per input blob: later calls
// get the first copy), under a new ID. The bytes go from the input archive
// into the output archive once, when it is packed, and are checked then.
Result<std::string> copyBlob(Out& out, const std::string& id) {
  if (auto it = out.copied.find(id); it != out.copied.end()) return it->second;
  Result<std::string> copy = out.overlay->Borrow(id);
  if (!copy.ok()) return Wrap(copy.error(), "get blob");
  out.copied.emplace(id, *copy);
  return copy;
}

// A body's blob copied, and the record pointed at the copy.
Error copyBody(Out& out, std::optional<std::string>& blob_id) {
  if (!blob_id || blob_id->empty()) return Error::New("missing blob");
  Result<std::string> id = copyBlob(out, *blob_id);
  if (!id.ok()) return id.error();
  blob_id = std::move(*id);
  return {};
}

// Holds `text` as a new blob linked at `path`.
Error writeLinked(Out& out, const std::string& path, std::string text) {
  return Wrap(out.overlay->SetLink(path, out.overlay->PutBlob(std::move(text))), "set link");
}

// Points an event's attachment (a JSON string holding a blob ID) at a copy
// of its blob in the output. Every event type is handled alike: an
// attachment left alone would name a blob the slice does not hold.
Error rehome(Out& out, schema::Event& ev) {
  const bool screenshot = ev.Type == "screenshot.create";
  const std::string what = (screenshot ? "screenshot: " : "attachment: ") + ev.EventID;
  if (!ev.Attachment) {
    if (screenshot) return Error::New(what + ": missing attachment");
    return {};
  }
  Result<json::Value> v = json::Parse(*ev.Attachment);
  if (v.ok() && !v->is_string())
    v = Error::New(std::string("cannot unmarshal ") + v->type_name() + " into blob ID string");
  if (!v.ok()) return Wrap(Wrap(v.error(), "decode attachment"), what);
  Result<std::string> id = copyBlob(out, v->get<std::string>());
  if (!id.ok()) return Wrap(id.error(), what);
  ev.Attachment = json::Quote(*id);
  return {};
}

// Writes `events` one JSON line each into a new blob linked at `path`;
// `index_errors` puts each event's index into its encoding error.
Error writeEvents(Out& out, const std::vector<schema::Event*>& events, const std::string& path,
                  bool index_errors) {
  Result<storage::NewBlobResult> b = out.workspace->NewBlob();
  if (!b.ok()) return Wrap(b.error(), "create blob");
  io::BufWriter w(*b->writer, 256 * 1024);
  Error err;
  for (size_t i = 0; i < events.size() && !err; ++i) {
    schema::Event& ev = *events[i];
    if ((err = rehome(out, ev))) break;
    Result<std::string> line = ev.JSON();
    if (line.ok()) line->push_back('\n');
    Error e = line.ok() ? w.Write(*line) : line.error();
    if (e) err = Wrap(e, index_errors ? "encode json: " + std::to_string(i) : "encode json");
  }
  if (!err) err = Wrap(w.Flush(), "encode json");
  Error close = b->writer->Close();
  if (err) return err;
  if (close) return Wrap(close, "close blob");
  if (Error e = out.workspace->SetLink(path, b->id)) return Wrap(e, "set link");
  return {};
}

using Selected = std::map<std::string, const ExchangeRef*>;

// The input record of a selected exchange, read whole again: `text` when
// the batch took it, else through its own reader. It decoded when the input
// was read.
Result<schema::Exchange> inputExchange(const In& in, const ExchangeRef& ref, const std::optional<std::string>& text) {
  if (text) return schema::NewExchangeFromJSON(*text);
  Result<std::unique_ptr<io::ReadCloser>> blob = in.archive->GetBlob(ref.blob_id);
  if (!blob.ok()) return Wrap(blob.error(), "get blob");
  Result<schema::Exchange> ex = schema::NewExchangeFromJSON(**blob);
  (void)(*blob)->Close();
  return ex;
}

// The selected exchange `id` with its bodies copied and pointed at the
// copies, held as a new record.
Error writeExchange(Out& out, const std::string& id, Result<schema::Exchange> read) {
  if (!read.ok()) return Wrap(read.error(), id + ": read exchange");
  schema::Exchange& ex = *read;
  Error req = ex.Request ? copyBody(out, ex.Request->BlobID) : Error::New("no request record");
  if (req) return Wrap(req, id + ": write request");
  Error resp = ex.Response ? copyBody(out, ex.Response->Body.BlobID) : Error::New("no response record");
  if (resp) return Wrap(resp, id + ": write response");
  std::string text = ex.JSON() + "\n";
  if (Error e = writeLinked(out, kExchangesPrefix + id + ".json", std::move(text)))
    return Wrap(e, id + ": write tree/v1/exchanges");
  return {};
}

// Writes the selected exchanges in [from, to), their records read together.
Error writeExchanges(const In& in, Out& out, Selected::const_iterator from, Selected::const_iterator to) {
  std::vector<std::string> ids;
  for (auto it = from; it != to; ++it) ids.push_back(it->second->blob_id);
  std::vector<std::optional<std::string>> texts = in.archive->ReadSmallBlobs(ids);
  size_t i = 0;
  for (auto it = from; it != to; ++it, ++i) {
    if (Error e = writeExchange(out, it->first, inputExchange(in, *it->second, texts[i]))) return e;
  }
  return {};
}

}  // namespace

Error WriteBrowserRecord(const In& in, Out& out) {
  json::Writer w;
  w.BeginObject().Key("time").Time(in.events[static_cast<size_t>(in.start)].Time).EndObject();
  std::string text = w.Take() + "\n";
  return Wrap(writeLinked(out, "tree/v1/browser.json", std::move(text)), "browser.json");
}

Error WriteExchanges(const In& in, Out& out) {
  logging::Info("writing output exchanges", {{"len", out.exchanges.size()}});
  for (auto it = out.exchanges.begin(); it != out.exchanges.end();) {
    auto from = it;
    for (size_t n = 0; n < kExchangeBatch && it != out.exchanges.end(); ++n) ++it;
    if (Error e = writeExchanges(in, out, from, it)) return e;
  }
  return {};
}

Error WriteJournal(Out& out) {
  logging::Info("writing output events", {{"len", out.events.size()}});
  return Wrap(writeEvents(out, out.events, kJournalPath, false), kJournalPath);
}

Error WriteSeed(Out& out) {
  logging::Info("writing output seed", {{"len", out.seed.size()}});
  return Wrap(writeEvents(out, out.seed, "tree/v1/seed.json", true), "tree/v1/seed.json");
}

Error WriteKernel(const In& in, Out& out) {
  Result<std::string> id = in.archive->GetLink(kKernelPath);
  if (!id.ok()) {
    logging::Info("skipping output kernel");
    return {};
  }
  logging::Info("writing output kernel");
  Result<std::string> copy = copyBlob(out, *id);
  Error err = copy.ok() ? Wrap(out.workspace->SetLink(kKernelPath, *copy), "set link") : copy.error();
  return Wrap(err, kKernelPath);
}

}  // namespace kestrova::cut
