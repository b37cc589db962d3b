// Player: answering one browser request from the archive.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <variant>

#include "base/codec/codec.h"
#include "base/http/header.h"
#include "base/http/http1.h"
#include "base/json/json.h"
#include "cli/bridge/player.h"
#include "cli/bridge/player_internal.h"
#include "cli/bridge/rwc.h"
#include "cli/logging/log.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

namespace {

// The first of: the script's exchange (or none), an error, or nothing yet.
struct Reply {
  std::variant<std::optional<schema::Exchange>, Error> v;
};

// The first reply or error ends the stream's subscription: nothing after
// it would be looked at.
struct StreamSlots {
  sync::Queue<Reply> replies{2};
  sync::Signal done;
  std::atomic<bool> initialized{false};
  std::atomic<bool> have_result{false};
  std::atomic<bool> have_err{false};

  void putResult(std::optional<schema::Exchange> ex) {
    if (!have_result.exchange(true)) replies.TryPush(Reply{std::move(ex)});
    done.Fire();
  }
  void putErr(Error e) {
    if (!have_err.exchange(true)) replies.TryPush(Reply{std::move(e)});
    done.Fire();
  }
};

// "HTTP/1.1" -> {1, 1}.
std::optional<std::pair<int, int>> parseHTTPVersion(std::string_view v) {
  if (!v.starts_with("HTTP/")) return std::nullopt;
  v.remove_prefix(5);
  size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= v.size()) return std::nullopt;
  int major = 0, minor = 0;
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  if (a.ec != std::errc() || a.ptr != v.data() + dot || b.ec != std::errc() ||
      b.ptr != v.data() + v.size() || major < 0 || minor < 0 || major > 1000000 ||
      minor > 1000000)
    return std::nullopt;
  return std::make_pair(major, minor);
}

std::string headerValueText(std::string_view v) {
  std::string out(v);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return std::string(http::TrimOWS(out));
}

// A reader that can look at its first byte before handing it on.
class PeekReader final : public io::Reader {
 public:
  explicit PeekReader(io::Reader& src) : src_(src) {}
  // Whether the source yields at least one byte (errors count as empty).
  bool NonEmpty() {
    if (peeked_ || done_) return peeked_;
    Result<size_t> n = src_.Read(std::span<char>(&byte_, 1));
    if (n.ok() && *n == 1) peeked_ = true;
    else {
      done_ = true;
      if (!n.ok() && !Is(n.error(), ErrEOF())) err_ = n.error();
    }
    return peeked_;
  }
  Error Err() const { return err_; }
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (peeked_) {
      peeked_ = false;
      buf[0] = byte_;
      return size_t{1};
    }
    if (done_) return err_ ? err_ : ErrEOF();
    return src_.Read(buf);
  }

 private:
  io::Reader& src_;
  char byte_ = 0;
  bool peeked_ = false, done_ = false;
  Error err_;
};

// What the response writer gathers before handing bytes to the relay.
constexpr size_t kResponseBufferSize = 32 * 1024;

// How far a stream's pipes let their writer run ahead of the reader: a
// request or a small response passes without the writer waiting for the
// relay to take it, while a large body still flows in bounded pieces.
constexpr size_t kPipeAhead = 64 * 1024;

struct Encoding {
  const char* name;
  Result<std::unique_ptr<io::WriteCloser>> (*make)(io::Writer&);
};

Result<std::unique_ptr<io::WriteCloser>> makeBrotli(io::Writer& w) { return codec::NewBrotliWriter(w); }
Result<std::unique_ptr<io::WriteCloser>> makeGzip(io::Writer& w) { return codec::NewGzipWriter(w, 1); }
Result<std::unique_ptr<io::WriteCloser>> makeZstd(io::Writer& w) { return codec::NewZstdWriter(w); }
Result<std::unique_ptr<io::WriteCloser>> makeFlate(io::Writer& w) { return codec::NewDeflateWriter(w, 1); }

const Encoding* encodingFor(const std::string& coding) {
  static const Encoding kEncodings[] = {
      {"brotli", makeBrotli}, {"gzip", makeGzip}, {"zstd", makeZstd}, {"flate", makeFlate}};
  if (coding == "br") return &kEncodings[0];
  if (coding == "gzip") return &kEncodings[1];
  if (coding == "zstd") return &kEncodings[2];
  if (coding == "deflate") return &kEncodings[3];
  return nullptr;
}

}  // namespace

Result<StreamResult> Player::handleStream(schema::Manifest manifest) {
  const std::string token = logging::Addr(&manifest);
  const std::string method = manifest.Method, url = manifest.URL,
                    manifest_id = manifest.KestrovaRequestID;
  logging::Info("handling replay stream", {{"manifest", token},
                                           {"method", method},
                                           {"url", url},
                                           {"manifest_id", manifest_id}});
  if (manifest_id.empty()) {
    logging::Debug("early rejecting replay stream with empty manifest_id", {{"manifest", token}});
    return StreamResult{};
  }

  const std::string topic = "http:" + schema::NewID("stream");
  auto slots = std::make_shared<StreamSlots>();
  const sync::Signal final = slots->done;
  struct FireOnExit {
    sync::Signal s;
    ~FireOnExit() { s.Fire(); }
  } fire_final{final};

  json::Writer pw;
  pw.BeginObject().Key("manifest");
  manifest.Write(pw);
  pw.Key("topic").String(topic).EndObject();
  std::string publication = pw.Take();

  // Publishing waits for the script, which subscribes to requests only
  // after its start-up while the browser may ask before that: publishing
  // then finds nobody, and is tried again for up to half the stream's wait.
  auto publish = [slots, bridge = bridge_, publication = std::move(publication), final] {
    const auto give_up = std::chrono::steady_clock::now() + StreamWait() / 2;
    for (;;) {
      Result<std::string> n = bridge.PUBLISH("http:backend", publication);
      if (!n.ok()) return slots->putErr(Wrap(n.error(), "PUBLISH"));
      if (*n != "0") return;
      if (std::chrono::steady_clock::now() >= give_up ||
          final.WaitFor(std::chrono::milliseconds(10))) {
        return slots->putErr(Error::New("PUBLISH: http:backend: published to zero subscribers"));
      }
    }
  };
  // This thread has nothing to do but wait for the script's answer, so it
  // delivers the subscription's messages itself: the acknowledgement (then
  // it publishes the request), the reply, and the final step once the
  // reply is in or the wait is over.
  TaskGroup* tasks = &tasks_;
  Result<std::string> sub = bridge_.SubscribeHere(
      final, topic,
      [slots, tasks, publish = std::move(publish)](std::string_view raw) {
        if (raw == "null" && !slots->initialized.exchange(true)) {
          // The acknowledgement: publish now that the reply cannot be
          // missed, once this step is over (it holds the machine's lock).
          if (!kernel::AfterStep(publish)) tasks->Go(publish);
          return;
        }
        // The reply is decoded and handed over once the step is over.
        auto take = [slots, raw = std::string(raw)] {
          if (raw == "null") return slots->putResult(std::nullopt);
          Result<schema::Exchange> ex = schema::NewExchangeFromJSON(raw);
          if (!ex.ok()) slots->putErr(Wrap(ex.error(), "SUBSCRIBE: decode"));
          else slots->putResult(std::move(*ex));
        };
        if (!kernel::AfterStep(take)) take();
      },
      std::chrono::steady_clock::now() + StreamWait());
  if (!sub.ok()) return sub.error();

  std::optional<Reply> reply = slots->replies.TryPop();
  if (!reply) return Error::New("timeout");
  if (auto* e = std::get_if<Error>(&reply->v)) return *e;
  std::optional<schema::Exchange>& found = std::get<0>(reply->v);
  if (!found) {
    logging::Info("bridge received empty exchange reply", {{"topic", topic}, {"exchange", ""}});
    return StreamResult{};
  }
  if (!found->Response) {
    logging::Error("bridge received exchange reply with empty response",
                   {{"topic", topic}, {"exchange", found->JSON()}});
    return StreamResult{};
  }
  const schema::Response& rec = *found->Response;
  logging::Info("bridge received exchange reply", {{"topic", topic},
                                                   {"exchange", found->ExchangeID},
                                                   {"response", rec.StatusCode}});

  std::optional<std::pair<int, int>> version = parseHTTPVersion(rec.Proto);
  if (!version) return Error::New("bad http version: " + Quote(rec.Proto));

  std::unique_ptr<io::ReadCloser> stored;
  if (rec.Body.BlobID) {
    Result<std::unique_ptr<io::ReadCloser>> b = archive_.GetBlob(*rec.Body.BlobID);
    if (!b.ok()) return Wrap(b.error(), "get blob: " + *rec.Body.BlobID);
    stored = std::move(*b);
  } else if (rec.Body.Bytes) {
    stored = std::make_unique<io::StringReader>(*rec.Body.Bytes);
  } else {
    return Error::New("neither blob_id nor bytes specified");
  }

  std::string coding;
  if (rec.Header) {
    auto it = rec.Header->find("Content-Encoding");
    if (it != rec.Header->end() && !it->second.empty()) coding = it->second.front();
  }
  std::shared_ptr<io::ReadCloser> body;
  if (coding.empty()) {
    body = std::move(stored);
  } else {
    const Encoding* enc = encodingFor(coding);
    if (!enc) {
      (void)stored->Close();
      return Error::New("unknown content-encoding: " + Quote(coding));
    }
    auto p = sync::NewPipe(kPipeAhead);
    std::shared_ptr<sync::PipeWriter> pw_end = std::move(p.w);
    body = std::shared_ptr<io::ReadCloser>(std::move(p.r));
    tasks_.Go([enc, topic, pw_end, src = std::shared_ptr<io::ReadCloser>(std::move(stored))] {
      Result<std::unique_ptr<io::WriteCloser>> w = enc->make(*pw_end);
      if (!w.ok()) {
        logging::Error(std::string("failed to create ") + enc->name + " writer for response",
                       {{"topic", topic}, {"err", w.error()}});
      } else {
        if (Result<int64_t> n = io::Copy(**w, *src); !n.ok()) {
          logging::Error(std::string("failed to copy body into ") + enc->name + " writer for response",
                         {{"topic", topic}, {"err", n.error()}});
          // Finishing the encoder here would hand the browser a well-formed
          // stream of a partial body; end the pipe with the error instead, so
          // the response is cut short and seen to be.
          (void)pw_end->CloseWithError(n.error());
        } else if (Error e = (*w)->Close()) {
          logging::Error(std::string("failed to close ") + enc->name + " writer for response",
                         {{"topic", topic}, {"err", e}});
          (void)pw_end->CloseWithError(e);
        }
      }
      (void)pw_end->Close();
      (void)src->Close();
    });
  }

  auto req = sync::NewPipe(kPipeAhead);
  ReplayResponse resp;
  resp.major = version->first;
  resp.minor = version->second;
  resp.status = rec.StatusCode;
  if (rec.Header) resp.header = *rec.Header;
  if (rec.Trailer) resp.trailer = *rec.Trailer;
  resp.body = body;
  StreamLog lg{found->ExchangeID, token, method, url, manifest_id};

  StreamResult out;
  out.exchange = std::move(*found);
  out.upstream = std::make_unique<replayUpstream>(std::move(req.r), std::move(req.w), std::move(resp),
                                                  std::move(lg), tasks_);
  return out;
}

replayUpstream::replayUpstream(std::shared_ptr<sync::PipeReader> req_r,
                               std::shared_ptr<sync::PipeWriter> req_w, ReplayResponse resp,
                               StreamLog lg, TaskGroup& tasks)
    : req_r_(std::move(req_r)), req_w_(std::move(req_w)), resp_(std::move(resp)), lg_(std::move(lg)),
      tasks_(tasks) {}

Result<size_t> replayUpstream::Read(std::span<char> buf) {
  // Read rather than answered: the response is written on a task of its
  // own into a pipe.
  std::call_once(started_, [&] {
    auto res = sync::NewPipe(kPipeAhead);
    {
      std::lock_guard lk(mu_);
      res_r_ = std::move(res.r);
      res_w_ = std::move(res.w);
      if (closed_.load()) (void)res_w_->Close();
    }
    tasks_.Go([req_r = req_r_, res_w = res_w_, resp = resp_, lg = lg_, tasks = &tasks_]() mutable {
      ServeReplayResponse(*req_r, *res_w, resp, lg, *tasks);
    });
  });
  return res_r_->Read(buf);
}

Error replayUpstream::Write(std::string_view data) { return req_w_->Write(data); }

namespace {

// The browser's connection as the response writer sees it when it answers
// on the relay's thread: it fails as a closed pipe would once the stream is
// closed, keeps the first failure of the connection, and leaves closing to
// the relay.
class toBrowser final : public io::WriteCloser {
 public:
  toBrowser(io::Writer& w, const std::atomic<bool>& closed) : w_(w), closed_(closed) {}
  Error Write(std::string_view data) override {
    if (closed_.load()) return ErrClosedPipe();
    Error e = w_.Write(data);
    if (e && !err_) err_ = e;
    return e;
  }
  Error Close() override { return {}; }
  Error err() const { return err_; }

 private:
  io::Writer& w_;
  const std::atomic<bool>& closed_;
  Error err_;
};

}  // namespace

Error replayUpstream::Answer(io::ReadWriteCloser& down) {
  bool first = false;
  std::call_once(started_, [&] { first = true; });
  if (!first) return Error::New("replayed response already taken");
  toBrowser out(down, closed_);
  ServeReplayResponse(down, out, resp_, lg_, tasks_);
  return out.err();
}

Error replayUpstream::Close() {
  closed_.store(true);  // before res_w_ is looked at: Read sees one or the other
  std::shared_ptr<sync::PipeWriter> res_w;
  {
    std::lock_guard lk(mu_);
    res_w = res_w_;
  }
  std::vector<Error> errs;
  errs.push_back(res_w ? res_w->Close() : Error());
  errs.push_back(req_w_->Close());
  logging::Info("final close for stream", {{"exchange", lg_.exchange},
                                           {"manifest", lg_.manifest},
                                           {"method", lg_.method},
                                           {"url", lg_.url},
                                           {"manifest_id", lg_.manifest_id}});
  return Join(std::move(errs));
}

void ServeReplayResponse(io::Reader& request, io::WriteCloser& response, ReplayResponse& resp,
                         const StreamLog& lg, TaskGroup& tasks) {
  io::BufReader br(request, 4096);
  Result<http::Request> req = http::ReadRequest(br);
  if (!req.ok()) {
    logging::Error("read invalid request on rwc", {{"err", req.error()}});
    (void)resp.body->Close();
    (void)response.Close();
    return;
  }
  std::shared_ptr<io::ReadCloser> req_body(std::move(req->body));
  char sink[16 * 1024];
  Error discard;
  for (;;) {
    Result<size_t> n = req_body->Read(sink);
    if (n.ok()) continue;
    if (!Is(n.error(), ErrEOF())) discard = n.error();
    break;
  }
  if (discard) {
    logging::Error("failed to discard request body", {{"err", discard}});
  } else {
    // The head and a small body leave in one piece; a body cut short still
    // delivers what was read of it.
    io::BufWriter bw(response, kResponseBufferSize);
    Error e = WriteReplayResponse(bw, resp);
    if (Error f = bw.Flush(); !e) e = f;
    if (e) logging::Error("failed to copy blob to response side", {{"err", e}});
  }
  (void)resp.body->Close();
  logging::Info("finished stream response", {{"exchange", lg.exchange},
                                             {"manifest", lg.manifest},
                                             {"method", lg.method},
                                             {"url", lg.url},
                                             {"manifest_id", lg.manifest_id}});
  // A body read to its end has nothing left to wait for: it is closed here,
  // any other on a task of its own.
  if (!discard) (void)req_body->Close();
  else tasks.Go([req_body] { (void)req_body->Close(); });
  (void)response.Close();
}

Error WriteReplayResponse(io::Writer& w, ReplayResponse& resp) {
  PeekReader body(*resp.body);
  const bool non_empty = body.NonEmpty();
  // A body that fails before its first byte (a corrupt blob, a failed
  // encoder) must not pass for an empty one: send nothing at all.
  if (Error e = body.Err()) return e;
  std::string head;
  std::string_view reason = http::StatusText(resp.status);
  char status[16];
  snprintf(status, sizeof status, "%03d", resp.status);
  head += "HTTP/" + std::to_string(resp.major) + "." + std::to_string(resp.minor) + " " + status +
          " " + (reason.empty() ? "status code " + std::to_string(resp.status) : std::string(reason)) +
          "\r\n";
  bool at_least_11 = resp.major > 1 || (resp.major == 1 && resp.minor >= 1);
  if (non_empty && at_least_11) {
    auto it = resp.header.find("Connection");
    bool says_close = false;
    if (it != resp.header.end())
      for (const auto& v : it->second) says_close |= http::HasToken(v, "close");
    if (!says_close) head += "Connection: close\r\n";
  }
  if (!resp.trailer.empty()) {
    std::string names;
    for (const auto& [k, _] : resp.trailer) {
      if (!names.empty()) names += ",";
      names += k;
    }
    head += "Trailer: " + names + "\r\n";
  }
  for (const auto& [k, vals] : resp.header) {
    if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer") continue;
    for (const auto& v : vals) head += k + ": " + headerValueText(v) + "\r\n";
  }
  if (!non_empty && http::BodyAllowedForStatus(resp.status)) head += "Content-Length: 0\r\n";
  head += "\r\n";
  if (Error e = w.Write(head)) return e;
  if (!non_empty) return {};
  Result<int64_t> n = io::Copy(w, body);
  return n.ok() ? Error() : n.error();
}

}  // namespace kestrova::bridge
