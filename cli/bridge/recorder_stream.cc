// Recorder: the journal events of one stream, and its completion.

#include <string>

#include "base/json/json.h"
#include "cli/bridge/recorder_stream.h"
#include "cli/logging/log.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

Result<std::vector<std::string>> HeaderOrder(const std::vector<std::string>& head_lines) {
  std::vector<std::string> names;
  for (size_t i = 1; i < head_lines.size(); ++i) {
    size_t colon = head_lines[i].find(':');
    if (colon == std::string::npos) return Error::New("line[" + std::to_string(i) + "]: missing colon");
    names.push_back(head_lines[i].substr(0, colon));
  }
  return names;
}

void RecordedStream::Log(std::string_view typ, std::string_view key, const DataFn& record,
                         const Error& err) {
  // Keys in ascending byte order: "error", then "exchange" (a prefix of
  // "exchange_id", so before it), "exchange_id", then "request" or
  // "response". The record is written straight into the journal line.
  LogEvent(*journal_, typ, [&](json::Writer& w) {
    w.BeginObject();
    if (err) w.Key("error").String(err.message());
    const bool before = !key.empty() && key < std::string_view("exchange_id");
    if (before) record(w.Key(key));
    w.Key("exchange_id").String(exchange_.ExchangeID);
    if (!key.empty() && !before) record(w.Key(key));
    w.EndObject();
  });
}

namespace {

// Writes `r`, or null when it is not there.
template <class T>
DataFn recordOf(const std::optional<T>& r) {
  return [&r](json::Writer& w) {
    if (r) r->Write(w);
    else w.Null();
  };
}

}  // namespace

// Journals the response side's end, then writes the Exchange file unless
// either side failed, and journals the exchange's end.
void RecordedStream::finish(const Error& response_err) {
  Log("exchange.response_completed", "response", recordOf(exchange_.Response), response_err);
  Error result;
  if (Error e = Join(request_err_, response_err ? Wrap(response_err, "proxy response") : Error())) {
    result = Wrap(e, "proxy exchange");
  } else {
    Result<storage::NewBlobResult> blob = workspace_.NewBlob();
    if (!blob.ok()) {
      result = Wrap(blob.error(), "tree/v1/exchanges: new blob");
    } else {
      if (Error e = exchange_.Encode(*blob->writer)) {
        result = Wrap(e, "tree/v1/exchanges: encode json");
      } else if (Error e = workspace_.SetLink("tree/v1/exchanges/" + exchange_.ExchangeID + ".json",
                                              blob->id)) {
        result = Wrap(e, "tree/v1/exchanges: set link");
      }
      (void)blob->writer->Close();
    }
  }
  Log("exchange.completed", "", nullptr, result);
}

}  // namespace kestrova::bridge
