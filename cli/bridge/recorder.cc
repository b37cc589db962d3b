#include "cli/bridge/recorder.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <sstream>

#include "base/json/json.h"
#include "base/timefmt/time.h"
#include "cli/bridge/control.h"
#include "cli/bridge/entrypoint_script.h"
#include "cli/bridge/recorder_internal.h"
#include "cli/logging/log.h"
#include "cli/schema/event.h"
#include "cli/storage/storage.h"
#include "cli/version/version.h"

namespace kestrova::bridge {

namespace {

constexpr std::string_view kVersionPath = "tree/v1/version.json";
constexpr std::string_view kEntrypointPath = "tree/v1/runtime/entrypoint.js";
constexpr std::string_view kJournalPath = "tree/v1/journal.json";
constexpr std::string_view kBrowserPath = "tree/v1/browser.json";

constexpr sync::Duration kFinishStreamsLimit = std::chrono::seconds(10);

std::string versionRecord() {
  json::Writer w;
  w.BeginObject().Key("kestrova").BeginObject();
  w.Key("build_time").String(version::BuildTime);
  w.Key("build_version").String(version::BuildVersion);
  w.Key("commit_hash").String(version::CommitHash);
  w.Key("commit_time").String(version::CommitTime);
  w.EndObject().EndObject();
  return w.Take();
}

}  // namespace

Error Recorder::Journal::Append(const std::string& line) {
  std::lock_guard lk(mu);
  if (!writer) return Error::New("write journal: file already closed");
  return writer->Write(line);
}

Error Recorder::Journal::CloseWriter() {
  std::lock_guard lk(mu);
  if (!writer) return {};
  Error err = writer->Close();
  writer.reset();
  return err;
}

Result<uint64_t> Recorder::Dials::Add(const net::Conn& c) {
  io::Fd dup(::fcntl(c.fd(), F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return SysError("dup", errno);
  std::lock_guard lk(mu);
  if (closed) return ErrNetClosed();
  uint64_t id = next++;
  live.emplace(id, std::move(dup));
  return id;
}

void Recorder::Dials::Remove(uint64_t id) {
  std::lock_guard lk(mu);
  live.erase(id);
}

void Recorder::Dials::CloseAll() {
  std::lock_guard lk(mu);
  closed = true;
  for (auto& [id, fd] : live) ::shutdown(fd.get(), SHUT_RDWR);
}

std::string EventLine(const schema::Event& ev, const DataFn& data) {
  json::Writer w;
  w.BeginObject();
  w.Key("event_id").String(ev.EventID);
  w.Key("time").Time(ev.Time);
  w.Key("type").String(ev.Type);
  w.Key("data");
  data(w);
  if (ev.Attachment) w.Key("attachment").Raw(*ev.Attachment);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

Recorder::Recorder(storage::Workspace& workspace)
    : workspace_(workspace),
      journal_(std::make_shared<Journal>()),
      dials_(std::make_unique<Dials>()) {}

Result<std::unique_ptr<Recorder>> NewRecorder(storage::Workspace& ws) {
  std::unique_ptr<Recorder> r(new Recorder(ws));

  io::StringReader version(versionRecord());
  Result<std::string> vid = ws.PutBlob(version);
  if (!vid.ok()) return Wrap(vid.error(), "version: put blob");
  if (Error e = ws.SetLink(kVersionPath, *vid)) return Wrap(e, "version: set link");

  io::StringReader script{std::string(DefaultEntrypoint)};
  Result<std::string> sid = ws.PutBlob(script);
  if (!sid.ok()) return Wrap(sid.error(), "entrypoint: put blob");
  if (Error e = ws.SetLink(kEntrypointPath, *sid)) return Wrap(e, "entrypoint: set link");

  Result<std::unique_ptr<control>> c = newControl(*r);
  if (!c.ok()) return Wrap(c.error(), "init control");

  Result<storage::NewBlobResult> jb = ws.NewBlob();
  if (!jb.ok()) {
    (void)(*c)->Close();
    return Wrap(jb.error(), "journal: new blob");
  }
  if (Error e = ws.SetLink(kJournalPath, jb->id)) {
    (void)jb->writer->Close();
    (void)(*c)->Close();
    return Wrap(e, "journal: set link");
  }
  r->journal_->writer = std::move(jb->writer);
  r->control_ = std::move(*c);
  return r;
}

Recorder::~Recorder() {
  (void)Close();
  // Streams in flight run on the control's threads: its destruction ends
  // them and waits for them.
  control_.reset();
}

std::string Recorder::Socket() { return control_ ? control_->Socket() : "/tmp/control.sock"; }

Error Recorder::Close() {
  Error cerr, jerr;
  // The browser is gone: a handshake still waiting for its server would
  // hold the control's shutdown.
  dials_->CloseAll();
  if (control_) {
    if (Error e = control_->Close()) cerr = Wrap(e, "close control");
    // Streams that have begun (a relay still storing a large body, say)
    // journal their end before the journal closes, for a while at most.
    if (!control_->FinishStreams(kFinishStreamsLimit))
      logging::Warn("closing the journal with streams still running");
  }
  if (Error e = journal_->CloseWriter()) jerr = Wrap(e, "close journal");
  done_once_.Do([this] { done_.Fire(); });
  return Join(cerr, jerr);
}

Error Recorder::handleEvent(schema::Event ev) {
  if (ev.Attachment) {
    Result<json::Value> v = json::Parse(*ev.Attachment);
    Result<std::string> bytes = Error::New("attachment is not a JSON string");
    if (!v.ok()) {
      bytes = v.error();
    } else if (v->is_string()) {
      bytes = json::Base64Decode(v->get<std::string>());
    } else {
      bytes = Error::New("json: cannot decode " + std::string(v->type_name()) +
                         " as a Base64 string");
    }
    if (!bytes.ok()) return Wrap(bytes.error(), "attachment: decode blob");
    io::StringReader content(std::move(*bytes));
    Result<std::string> id = workspace_.PutBlob(content);
    if (!id.ok()) return Wrap(id.error(), "put blob");
    ev.Attachment = json::Quote(*id);
  }
  logging::Info("writing event to journal", {{"event_id", ev.EventID}, {"type", ev.Type}});
  const std::string raw = json::Encode(ev.Data);
  if (Error e = journal_->Append(EventLine(ev, [&](json::Writer& w) { w.Raw(raw); }))) return Wrap(e, "encode");
  return {};
}

void Recorder::log(std::string_view typ, std::string data) {
  LogEvent(*journal_, typ, [&](json::Writer& w) { w.Raw(data); });
}

void LogEvent(Recorder::Journal& journal, std::string_view typ, const DataFn& data) {
  schema::Event ev = schema::NewEvent(std::string(typ));
  logging::Info("writing event to journal", {{"event_id", ev.EventID}, {"type", ev.Type}});
  if (Error e = journal.Append(EventLine(ev, data)))
    logging::Error("failed to log event to journal", {{"err", Wrap(e, "encode")}});
}

Result<std::string> Recorder::handleInitBrowser() {
  std::lock_guard lk(journal_->mu);
  Result<std::string> link = workspace_.GetLink(kBrowserPath);
  if (!link.ok()) {
    json::Writer w;
    w.BeginObject().Key("time").Time(timefmt::Now()).EndObject();
    std::string record = w.Take();
    Result<storage::NewBlobResult> b = workspace_.NewBlob();
    if (!b.ok()) return Wrap(b.error(), "new blob");
    if (Error e = b->writer->Write(record)) {
      (void)b->writer->Close();
      return Wrap(e, "write blob");
    }
    if (Error e = b->writer->Close()) return Wrap(e, "close blob");
    if (Error e = workspace_.SetLink(kBrowserPath, b->id)) return Wrap(e, "set link");
    link = b->id;
  }
  Result<std::string> content = workspace_.ReadBlob(*link);
  if (!content.ok()) return Wrap(content.error(), "get blob");
  Result<json::Value> browser = json::Parse(*content);
  if (!browser.ok()) return Wrap(browser.error(), "decode browser");
  if (!browser->is_object()) return Error::New("decode browser: not a JSON object");
  json::Writer w;
  w.BeginObject();
  w.Key("browser").Value(*browser);
  w.Key("script").String("");
  w.Key("seed").BeginArray().EndArray();
  w.EndObject();
  return w.Take();
}

Result<std::string> Recorder::handleKernel(std::string_view data, ExtraFn) {
  std::ostringstream ins;
  ins << '[';
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) ins << ' ';
    ins << static_cast<unsigned>(static_cast<unsigned char>(data[i]));
  }
  ins << ']';
  return Error::New("recorder: unexpected call to handleKernel: ins=" + ins.str());
}

}  // namespace kestrova::bridge
