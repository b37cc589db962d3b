#pragma once
// Internal to cut: the two sides of one run and the steps between them.
//
// The input side holds the whole journal in memory, and of every exchange
// record what the selection reads (each record is checked whole as it is
// read, then read again only if it is selected, when it is written).
// Bodies, attachments and the script are never held: they pass from the
// input archive into the output archive once, blob by blob, as the output
// workspace is packed. The output's small records (exchanges, the browser
// record) are held in memory until then too; the journal and the seed are
// written into the workspace's directory.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"
#include "cli/storage/storage.h"

namespace kestrova::cut {

inline constexpr char kJournalPath[] = "tree/v1/journal.json";
inline constexpr char kExchangesPrefix[] = "tree/v1/exchanges/";
inline constexpr char kKernelPath[] = "tree/v1/runtime/entrypoint.js";
// Exchange records are small and lie together in the archive: this many
// are read at once, a few reads for all of them.
inline constexpr size_t kExchangeBatch = 512;

// What the selection reads of one input exchange record, and where the
// record lies for writing it.
struct ExchangeRef {
  std::string blob_id;                   // the record's blob
  std::string manifest_id;               // manifest.kestrova_request_id
  std::optional<std::string> cache_key;  // manifest.cache_key
  std::string method, url;               // manifest.method, manifest.url
};

// The input: the archive, its journal, the window and its exchanges.
struct In {
  std::unique_ptr<storage::Archive> archive;
  std::vector<schema::Event> events;  // the whole journal, in order
  int64_t start = -1;                 // first event of the window
  int64_t end = -1;                   // first event after the window
  // Every exchange of the input by exchange ID; an ordered map gives every
  // walk over them a stable order (ascending exchange ID).
  std::map<std::string, ExchangeRef> exchanges;
};

// The output: the new workspace and what was chosen for it.
struct Out {
  std::unique_ptr<storage::Workspace> workspace;
  // What the output holds beside the workspace's directory: the input's
  // blobs, packed straight from the input archive, and the small records.
  std::unique_ptr<storage::Overlay> overlay;
  std::map<std::string, const ExchangeRef*> exchanges;  // selected, by exchange ID
  std::set<std::string> manifests;  // the manifest IDs (kestrova_request_id) matched

  std::vector<schema::Event*> events;  // the output journal, in order
  std::vector<schema::Event*> seed;    // cookie and storage events before the window
  // Input blob ID -> output blob ID of every blob taken so far, so that a
  // blob named twice is copied once.
  std::map<std::string, std::string> copied;
};

// Reading the input.
Error ReadJournal(In& in);
Error ResolveWindow(In& in, const std::string& start, const std::string& end);
Error ReadExchanges(In& in);

// Choosing what the output holds.
Error SelectExchanges(In& in, Out& out);
Error SelectEvents(In& in, Out& out);
void SelectSeed(In& in, Out& out);

// Writing the output workspace.
Error WriteBrowserRecord(const In& in, Out& out);
Error WriteExchanges(const In& in, Out& out);
Error WriteJournal(Out& out);
Error WriteSeed(Out& out);
Error WriteKernel(const In& in, Out& out);

// The views of event data that the selection reads. A missing or null key
// reads as empty or false; a key of another type, or data that is neither
// an object nor null, fails (callers add "re-decode data").
struct LoadView {  // "url.load"
  std::string cache_key, request_id, method, url;
  bool was_cached = false;
};
struct TransitionView {  // "page.transition"
  std::string method, url, request_id;
  bool is_same_document = false;
};
Result<LoadView> ReadLoad(const schema::Event& ev);
Result<TransitionView> ReadTransition(const schema::Event& ev);
// The "exchange_id" of an "exchange.*" event.
Result<std::string> ReadExchangeID(const schema::Event& ev);

}  // namespace kestrova::cut
