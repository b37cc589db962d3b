#include "cli/bridge/player.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/io/fd.h"
#include "base/io/memory.h"
#include "base/js/loop.h"
#include "base/json/json.h"
#include "base/sync/sync.h"
#include "base/timefmt/time.h"
#include "cli/bridge/control.h"
#include "cli/bridge/player_internal.h"
#include "cli/bridge/script_host.h"
#include "cli/logging/log.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

namespace {

std::mutex g_out_mu;
io::Writer* g_stdout = nullptr;  // guarded by g_out_mu; null: file descriptor 1
std::atomic<int64_t> g_stream_wait_ns{3'000'000'000};

constexpr std::string_view kEntrypointPath = "tree/v1/runtime/entrypoint.js";
// The kernel script is a program, not data: far below this (the built-in
// one is about 20 KB), and the browser gets a copy of it in every reply to
// its initialisation.
constexpr size_t kMaxScriptBytes = 8 << 20;

// The archive's script is outside input: its heap is bounded (a base, and
// room for the exchanges it holds as text and as objects), and so is each
// of its jobs, on the scale of the stream wait and the kernel's lock wait.
// The job that takes the exchanges in (the whole list as one text, parsed
// at once) grows with them, so the bound does too: 100,000 exchanges of
// about 5 KB get 30 seconds, and a stuck script still ends.
constexpr size_t kBaseScriptHeap = 256 << 20;
constexpr size_t kScriptHeapPerExchangeByte = 16;
constexpr sync::Duration kScriptJobTime = std::chrono::seconds(5);
constexpr sync::Duration kScriptJobTimePerExchangeByte = std::chrono::nanoseconds(50);
std::atomic<int64_t> g_script_job_ns{0};     // nonzero: replaces kScriptJobTime
std::atomic<int64_t> g_script_job_per_byte_ns{-1};  // not negative: replaces the per-byte time
std::atomic<size_t> g_script_heap_bytes{0};  // nonzero: the whole heap bound

Error writeOut(std::string_view line) {
  std::lock_guard lk(g_out_mu);
  if (g_stdout) return g_stdout->Write(line);
  return io::WriteAllFd(STDOUT_FILENO, line);
}

}  // namespace

sync::Duration StreamWait() { return sync::Duration(g_stream_wait_ns.load()); }

void Player::SetStdoutForTest(io::Writer* w) {
  std::lock_guard lk(g_out_mu);
  g_stdout = w;
}

void Player::SetScriptLimitsForTest(sync::Duration job_time, size_t heap_bytes,
                                    std::optional<sync::Duration> job_time_per_byte) {
  g_script_job_ns = job_time.count();
  g_script_heap_bytes = heap_bytes;
  g_script_job_per_byte_ns = job_time_per_byte ? job_time_per_byte->count() : -1;
}

void Player::SetStreamWaitForTest(sync::Duration d) {
  g_stream_wait_ns = d.count() > 0 ? d.count() : 3'000'000'000;
}

// The kernel reads blobs and links through the archive.
class Player::ArchiveFS final : public kernel::FS {
 public:
  explicit ArchiveFS(storage::Archive& a) : a_(a) {}
  std::string GETBLOB(std::string_view id) override { return a_.GETBLOB(id); }
  std::string GETLINK(std::string_view path) override { return a_.GETLINK(path); }

 private:
  storage::Archive& a_;
};

Player::Player(storage::Archive& archive)
    : archive_(archive),
      fs_(std::make_unique<ArchiveFS>(archive)),
      vm_(kernel::New(*fs_)),
      bridge_("bridge", *vm_),
      backend_("backend", *vm_),
      browser_("browser", *vm_) {}

void Player::print(const std::string& line) { (void)writeOut(line); }

namespace {

// One exchange file to load. The text is laid out for every file to stay
// as the recorder wrote it: "[", then each file's bytes in its slot, whose
// last byte (the file's newline) becomes the "," or "]" after it. A file
// that does not fit its slot so has its text, or its error, in `json`.
struct exchangeFile {
  const std::string* link;
  const std::string* blob;
  size_t at = 0;    // of the slot in the text
  size_t size = 0;  // of the slot: the file's declared size; 0 for none
  bool in_slot = false;
  Result<std::string> json = std::string();
};

// Sets aside `size` bytes for `s` in large pages where the kernel hands
// them out on request (transparent huge pages in "madvise" mode): filling
// tens of megabytes of fresh 4 KB pages costs a fault each, which on a
// paravirtualised machine is more than the rest of the loading.
void reserveLargePages(std::string& s, size_t size) {
  s.reserve(size);
  io::AdviseHugePages(s.data(), size);
}

// Gives every file with a declared size a slot after the ones before it;
// returns the size of the text they make.
size_t layOut(const storage::Archive& archive, std::vector<exchangeFile>& files) {
  size_t at = 1;  // "["
  for (exchangeFile& f : files) {
    std::optional<uint64_t> size = archive.BlobSize(*f.blob);
    // Beyond the record bound the general path words the error.
    if (!size || *size == 0 || *size > schema::kMaxExchangeRecord) continue;
    f.at = at;
    f.size = static_cast<size_t>(*size);
    at += f.size;
  }
  return files.empty() ? 2 : at;
}

// Reads the blob whole into `slot`, which is its declared size; false on
// anything else (the general path then reads it again and words what
// happened).
bool readIntoSlot(const storage::Archive& archive, const std::string& blob, std::span<char> slot) {
  Result<std::unique_ptr<io::ReadCloser>> r = archive.GetBlob(blob);
  if (!r.ok()) return false;
  char past[1];
  Result<size_t> more = size_t{0};
  bool whole = !io::ReadFull(**r, slot);
  if (whole) more = (*r)->Read(past);  // reading to the end checks the CRC-32
  Error closed = (*r)->Close();
  return whole && !more.ok() && Is(more.error(), ErrEOF()) && !closed;
}

// The exchange in `file` as Write gives it, or the error that fails the
// load; from `text` when that is the whole file.
Result<std::string> writtenExchange(const storage::Archive& archive, const exchangeFile& file,
                                    std::optional<std::string_view> text) {
  std::optional<Result<schema::Exchange>> ex;
  if (text) {
    ex = schema::NewExchangeFromJSON(*text);
  } else {
    Result<std::unique_ptr<io::ReadCloser>> r = archive.GetBlob(*file.blob);
    if (!r.ok()) return Wrap(r.error(), "tree/v1/exchanges: " + *file.link + ": get blob");
    ex = schema::NewExchangeFromJSON(**r);
    (void)(*r)->Close();
  }
  if (!ex->ok()) return Wrap(ex->error(), "tree/v1/exchanges: " + *file.link + ": create exchange");
  json::Writer w;
  (*ex)->Write(w);
  return w.Take();
}

// Whether `data`, a whole exchange file, is the written form of its
// exchange and its newline, as the recorder writes every file.
bool writtenFile(std::string_view data) {
  return data.ends_with('\n') && schema::IsWrittenForm(data.substr(0, data.size() - 1));
}

// Loads one file: into its slot when it holds the written form of its
// exchange; otherwise decoded and written again, as the script must see
// every exchange.
void loadFile(const storage::Archive& archive, exchangeFile& f, char* text) {
  std::optional<std::string_view> read;
  if (f.size > 0) {
    std::span<char> slot(text + f.at, f.size);
    if (readIntoSlot(archive, *f.blob, slot)) read = std::string_view(slot.data(), slot.size());
  }
  if (read && writtenFile(*read)) {
    f.in_slot = true;
    return;
  }
  f.json = writtenExchange(archive, f, read);
}

// Loads a stretch of files: those that the archive reads together go into
// their slots straight from what it read, the others one by one.
void loadStretch(const storage::Archive& archive, std::span<exchangeFile> files, char* text) {
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (const exchangeFile& f : files) ids.push_back(*f.blob);
  archive.VisitSmallBlobs(ids, [&](size_t i, std::string_view data) {
    exchangeFile& f = files[i];
    if (f.size == 0 || data.size() != f.size) return;
    std::memcpy(text + f.at, data.data(), data.size());
    f.in_slot = writtenFile(data);
  });
  for (exchangeFile& f : files)
    if (!f.in_slot) loadFile(archive, f, text);
}

// The text with every exchange where it goes, when some did not stay in
// their slots.
std::string compact(const std::string& text, const std::vector<exchangeFile>& files) {
  size_t total = 2;
  for (const exchangeFile& f : files) total += (f.in_slot ? f.size : f.json->size()) + 1;
  std::string out;
  reserveLargePages(out, total);
  out += '[';
  for (const exchangeFile& f : files) {
    if (out.size() > 1) out += ',';
    if (f.in_slot) out.append(text, f.at, f.size - 1);
    else out += *f.json;
  }
  out += ']';
  return out;
}

}  // namespace

Result<LoadedExchanges> LoadExchanges(const storage::Archive& archive,
                                      const std::map<std::string, std::string>& links) {
  std::vector<exchangeFile> files;
  files.reserve(links.size());
  for (const auto& [link, blob] : links) files.push_back(exchangeFile{&link, &blob});
  LoadedExchanges all;
  const size_t size = layOut(archive, files);
  reserveLargePages(all.text, size);
  all.text.resize(size);

  // Stretches of files in link order, which is mostly the order of the
  // archive too, small enough to share out evenly.
  const size_t stretch = std::max<size_t>(64, files.size() / 16);
  // Each thread writes only the slots of the files it took.
  char* const text = all.text.data();
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(stretch); i < files.size(); i = next.fetch_add(stretch))
      loadStretch(archive, std::span(files).subspan(i, std::min(stretch, files.size() - i)), text);
  };
  const size_t helpers =
      std::min<size_t>(std::max(2u, std::thread::hardware_concurrency()) - 1, files.size() / 256);
  std::vector<sync::Task> tasks;
  for (size_t i = 0; i < helpers; ++i) {
    // Helpers only share the work: without one, this thread does it all.
    if (sync::Task t; !t.Start(work)) tasks.push_back(std::move(t));
  }
  work();
  for (sync::Task& t : tasks) t.join();

  logging::Batch log;
  bool all_in_slots = true;
  for (size_t idx = 0; idx < files.size(); ++idx) {
    log.Info("loading exchange", {{"idx", idx}, {"link", *files[idx].link}});
    if (!files[idx].json.ok()) return files[idx].json.error();
    all_in_slots = all_in_slots && files[idx].in_slot;
  }
  if (!all_in_slots) all.text = compact(all.text, files);
  all.text.front() = '[';
  all.text.back() = ']';
  all.spans.reserve(files.size());
  size_t at = 1;
  for (const exchangeFile& f : files) {
    const size_t len = f.in_slot ? f.size - 1 : f.json->size();
    all.spans.emplace_back(at, len);
    at += len;
    if (at + 1 < all.text.size()) all.text[at] = ',';
    at += 1;
  }
  return all;
}

namespace {

// The exchange_id at the head of an exchange's text as Exchange::Write
// spells it; none when it is not there or holds an escape.
std::optional<std::string_view> leadingID(std::string_view text) {
  constexpr std::string_view kHead = "{\"exchange_id\":\"";
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  size_t end = text.find_first_of("\"\\");
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return text.substr(0, end);
}

}  // namespace

Result<std::unique_ptr<Player>> NewPlayer(storage::Archive& archive,
                                          const std::string& scriptOverride,
                                          sync::Signal interrupt) {
  std::unique_ptr<Player> p(new Player(archive));

  // The script engine starts on its own thread while the exchanges load.
  Result<std::unique_ptr<js::EventLoop>> loop = Error::New("script engine not started");
  const sync::Duration job_time = g_script_job_ns ? sync::Duration(g_script_job_ns.load()) : kScriptJobTime;
  const size_t test_heap = g_script_heap_bytes;
  sync::Task engine;
  if (Error e = engine.Start([&loop, job_time, test_heap] {
        loop = js::EventLoop::Start(js::Limits{.heap_bytes = test_heap ? test_heap : kBaseScriptHeap, .job_time = job_time});
      }))
    return Wrap(e, "start script engine");
  auto stopEngine = [&] {
    engine.join();
    if (loop.ok()) (*loop)->Stop();
  };

  // The recorded exchanges, in recording order (their identifiers grow with
  // time, so the byte order of their paths is that order).
  Result<std::map<std::string, std::string>> links = archive.ListLinks("tree/v1/exchanges/*");
  if (!links.ok()) {
    stopEngine();
    return Wrap(links.error(), "tree/v1/exchanges: list");
  }
  Result<LoadedExchanges> loaded = LoadExchanges(archive, *links);
  if (!loaded.ok()) {
    stopEngine();
    return loaded.error();
  }
  auto exchanges = std::make_shared<const std::string>(std::move(loaded->text));
  p->handed_by_id_.reserve(loaded->spans.size());
  for (const auto& [at, len] : loaded->spans) {
    std::string_view text = std::string_view(*exchanges).substr(at, len);
    if (std::optional<std::string_view> id = leadingID(text)) p->handed_by_id_.emplace(*id, text);
  }
  p->handed_ = exchanges;
  auto handed = std::make_shared<js::ArrayText>(js::ArrayText{exchanges, std::move(loaded->spans)});
  logging::Info("setting kv.exchanges", {{"count", links->size()}, {"bytes", exchanges->size()}});
  const size_t heap = test_heap ? test_heap : kBaseScriptHeap + kScriptHeapPerExchangeByte * exchanges->size();
  const int64_t per_byte_ns = g_script_job_per_byte_ns >= 0 ? g_script_job_per_byte_ns.load()
                                                            : kScriptJobTimePerExchangeByte.count();
  const sync::Duration load_job_time =
      job_time + sync::Duration(per_byte_ns * static_cast<int64_t>(exchanges->size()));
  if (Result<std::string> r = p->bridge_.SET("exchanges", exchanges); !r.ok()) {
    stopEngine();
    return Wrap(r.error(), "tree/v1/exchanges: set");
  }
  engine.join();

  Player* self = p.get();
  if (Result<std::string> r = p->bridge_.SUBSCRIBE(
          std::nullopt, "system:events", [self](std::string_view raw) { self->onSystemEvent(raw); });
      !r.ok())
    return Wrap(r.error(), "system:events: subscribe");

  if (!scriptOverride.empty()) {
    Result<std::string> text = io::ReadRegularFile(scriptOverride, kMaxScriptBytes);
    if (!text.ok()) return Wrap(text.error(), "read script override");
    p->script_ = std::move(*text);
  } else {
    Result<std::string> id = archive.GetLink(kEntrypointPath);
    if (!id.ok()) return Wrap(id.error(), std::string(kEntrypointPath) + ": get link");
    Result<std::unique_ptr<io::ReadCloser>> r = archive.GetBlob(*id);
    if (!r.ok()) return Wrap(r.error(), std::string(kEntrypointPath) + ": get blob");
    Result<std::string> text = io::ReadAll(**r, kMaxScriptBytes);
    (void)(*r)->Close();
    if (!text.ok()) return Wrap(text.error(), std::string(kEntrypointPath) + ": read blob");
    p->script_ = std::move(*text);
  }

  if (!loop.ok()) return Wrap(loop.error(), "init script engine");
  p->evloop_ = std::move(*loop);
  p->evloop_->SetHeapLimit(heap);
  p->evloop_->SetJobTimeLimit(load_job_time);
  p->runner_ = NewKernelRunner(p->backend_);
  HostOptions opts;
  opts.write = [](std::string_view line) { (void)writeOut(line); };
  opts.handed = std::move(handed);
  p->host_ = std::make_unique<ScriptHost>(p->evloop_->poster(), *p->runner_, opts);
  if (Error e = SetUpScript(*p->evloop_, *p->host_, p->script_, "", interrupt)) {
    p->evloop_->Stop();
    return Wrap(e, "init script engine");
  }

  // A script that ran out of memory or over its time can no longer be
  // trusted to answer: replay ends with the fault.
  Error watching = p->fault_watch_.Start([self, faulted = p->evloop_->Faulted(), over = p->evloop_->Done()] {
    if (sync::Signal::WaitAny({faulted, over}) != 0) return;
    logging::Error("kernel script failed", {{"err", self->Failure()}});
    self->done_once_.Do([self] { self->done_.Fire(); });
  });
  if (watching) {
    p->evloop_->Stop();
    return Wrap(watching, "start fault watch");
  }

  // Answers from the archive are short: the data sockets are kept.
  Result<std::unique_ptr<control>> c = newControl(*p, true);
  if (!c.ok()) {
    p->evloop_->Stop();
    return Wrap(c.error(), "create control");
  }
  p->control_ = std::move(*c);
  return p;
}

std::optional<std::string_view> Player::handedText(std::string_view reply) const {
  // The script adds this member to an exchange it uses up; JSON.stringify
  // puts it last.
  constexpr std::string_view kConsumed = ",\"consumed\":true}";
  std::optional<std::string_view> id = leadingID(reply);
  if (!id) return std::nullopt;
  auto it = handed_by_id_.find(*id);
  if (it == handed_by_id_.end()) return std::nullopt;
  std::string_view ours = it->second;
  if (json::SameAsStringified(ours, reply)) return ours;
  if (reply.ends_with(kConsumed) && ours.ends_with('}') &&
      json::SameAsStringified(ours.substr(0, ours.size() - 1), reply.substr(0, reply.size() - kConsumed.size())))
    return ours;
  return std::nullopt;
}

Player::~Player() {
  (void)Close();
  fault_watch_.join();  // the loop has been stopped: it ends
  control_.reset();
  tasks_.Wait();
  // The loop goes before the host it calls, and the host before its runner.
  evloop_.reset();
  host_.reset();
}

Error Player::Failure() const {
  if (!evloop_ || !evloop_->Faulted().Fired()) return {};
  return Wrap(evloop_->Fault(), "kernel script");
}

std::string Player::Socket() { return control_ ? control_->Socket() : "/tmp/control.sock"; }

Error Player::Close() {
  if (closed_.exchange(true)) return {};
  if (evloop_) evloop_->Stop();
  Error err;
  if (control_) err = control_->Close();
  done_once_.Do([this] { done_.Fire(); });
  return err;
}

void Player::onSystemEvent(std::string_view raw) {
  if (raw == "null" && !events_initialized_.exchange(true)) {
    logging::Info("initialized system:events");
    return;
  }
  if (raw == "null") {
    logging::Error("failed to unmarshal event message", {{"err", Error::New("empty event")}});
    return;
  }
  Result<schema::Event> ev = schema::Event::Parse(raw);
  if (!ev.ok()) {
    logging::Error("failed to unmarshal event message", {{"err", ev.error()}});
    return;
  }
  if (ev->EventID.empty()) ev->EventID = schema::NewID("ev");
  if (ev->Time.IsZero()) ev->Time = timefmt::Now();
  (void)handleEvent(std::move(*ev));
}

Error Player::handleEvent(schema::Event ev) {
  if (ev.Type == "screenshot.create") {
    logging::Info("skipping screenshot stdout logging", {{"event_id", ev.EventID}, {"type", ev.Type}});
    return {};
  }
  Result<std::string> line = ev.JSON();
  if (!line.ok()) return Wrap(line.error(), "encode");
  *line += "\n";
  if (Error e = writeOut(*line)) return Wrap(e, "encode");
  if (ev.Type == "finalize") done_once_.Do([this] { done_.Fire(); });
  return {};
}

Result<std::string> Player::handleKernel(std::string_view data, ExtraFn extra) {
  kernel::Callback cb;
  if (extra) cb = [extra](std::string_view raw) { extra(raw); };
  Result<kernel::Reply> reply = browser_.RunJSON(data, cb);
  if (!reply.ok()) return reply.error();
  return std::string(reply->view());
}

Result<std::string> Player::handleInitBrowser() {
  json::Writer w;
  w.BeginObject();

  // browser: the recording's browser record, or null.
  w.Key("browser");
  if (Result<std::string> id = archive_.GetLink("tree/v1/browser.json"); id.ok()) {
    Result<std::unique_ptr<io::ReadCloser>> r = archive_.GetBlob(*id);
    if (!r.ok()) return Wrap(r.error(), "read browser blob");
    json::Decoder dec(**r);
    Result<json::Value> v = dec.Next();
    (void)(*r)->Close();
    if (!v.ok()) return Wrap(v.error(), "decode browser");
    if (!v->is_object()) return Error::New("decode browser: not a JSON object");
    w.Value(*v);
  } else {
    w.Null();
  }

  w.Key("script").String(script_);

  // seed: the cookie and storage events that preceded a cut's window.
  w.Key("seed").BeginArray();
  if (Result<std::string> id = archive_.GetLink("tree/v1/seed.json"); id.ok()) {
    Result<std::unique_ptr<io::ReadCloser>> r = archive_.GetBlob(*id);
    if (!r.ok()) return Wrap(r.error(), "read seed blob");
    schema::JournalReader jr(**r);
    for (;;) {
      Result<schema::Event> ev = jr.Next();
      if (!ev.ok()) {
        if (Is(ev.error(), ErrEOF())) break;
        (void)(*r)->Close();
        return Wrap(ev.error(), "decode seed event");
      }
      ev->Write(w);
    }
    (void)(*r)->Close();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace kestrova::bridge
