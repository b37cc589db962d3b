// Player: answering one browser request from the archive.

#include <algorithm>
#include <variant>

#include "base/codec/codec.h"
#include "base/http/header.h"
#include "base/http/http1.h"
#include "base/json/json.h"
#include "cli/bridge/player.h"
#include "cli/bridge/player_internal.h"
#include "cli/logging/log.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

namespace {

// The exchange the script chose, as the Player handed it over: its text
// there, which the script sent back unchanged.
struct Handed {
  std::string_view text;  // valid as long as the Player
};

// The first of: the script's exchange (or none), an error, or nothing yet.
struct Reply {
  std::variant<std::optional<schema::Exchange>, Error, Handed> v;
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
  void putHanded(Handed h) {
    if (!have_result.exchange(true)) replies.TryPush(Reply{h});
    done.Fire();
  }
  void putErr(Error e) {
    if (!have_err.exchange(true)) replies.TryPush(Reply{std::move(e)});
    done.Fire();
  }
};

// The recorded fields whose names may go on the browser's response head: a
// name that is not a token (a line break in it, a blank, no name at all)
// could split the head, so it is left out, with a log line.
http::Header tokenNamesOnly(const schema::Header& recorded, const std::string& topic) {
  http::Header out;
  for (const auto& [name, values] : recorded) {
    if (http::IsToken(name)) {
      out.emplace(name, values);
    } else {
      logging::Warn("skipping recorded header field with invalid name", {{"topic", topic}, {"name", Quote(name)}});
    }
  }
  return out;
}

// What answering needs of an exchange the Player handed over (its text as
// Exchange::Write spells it): its exchange_id and its response, which is
// all that is decoded.
Result<std::optional<schema::Exchange>> answerOf(std::string_view text) {
  Result<std::vector<json::Member>> members = json::Members(text);
  if (!members.ok()) return Wrap(members.error(), "SUBSCRIBE: decode");
  schema::Exchange ex;
  for (const json::Member& m : *members) {
    if (m.key == "exchange_id") {
      Result<json::Value> id = json::Parse(m.raw);
      if (!id.ok() || !id->is_string()) return Wrap(Error::New("exchange_id is not a string"), "SUBSCRIBE: decode");
      ex.ExchangeID = id->get<std::string>();
    } else if (m.key == "response" && m.raw != "null") {
      Result<schema::Response> r = schema::Response::Parse(m.raw);
      if (!r.ok()) return Wrap(r.error(), "SUBSCRIBE: decode");
      ex.Response = std::move(*r);
    }
  }
  return std::optional<schema::Exchange>(std::move(ex));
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
  sync::TaskGroup* tasks = &tasks_;
  Result<std::string> sub = bridge_.SubscribeHere(
      final, topic,
      [slots, tasks, self = this, publish = std::move(publish)](std::string_view raw) {
        if (raw == "null" && !slots->initialized.exchange(true)) {
          // The acknowledgement: publish now that the reply cannot be
          // missed, once this step is over (it holds the machine's lock).
          if (kernel::AfterStep(publish)) return;
          if (Error e = tasks->Go(publish)) slots->putErr(Wrap(e, "PUBLISH"));
          return;
        }
        // The reply is decoded and handed over once the step is over. An
        // exchange sent back as it was handed over needs no decoding.
        auto take = [slots, self, raw = std::string(raw)] {
          if (raw == "null") return slots->putResult(std::nullopt);
          if (std::optional<std::string_view> text = self->handedText(raw)) return slots->putHanded(Handed{*text});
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
  Result<std::optional<schema::Exchange>> chosen = std::nullopt;
  std::string handed_json;
  if (auto* h = std::get_if<Handed>(&reply->v)) {
    chosen = answerOf(h->text);
    handed_json = h->text;
  } else {
    chosen = std::move(std::get<0>(reply->v));
  }
  if (!chosen.ok()) return chosen.error();
  std::optional<schema::Exchange>& found = *chosen;
  if (!found) {
    logging::Info("bridge received empty exchange reply", {{"topic", topic}, {"exchange", ""}});
    return StreamResult{};
  }
  if (!found->Response) {
    logging::Error("bridge received exchange reply with empty response",
                   {{"topic", topic}, {"exchange", handed_json.empty() ? found->JSON() : handed_json}});
    return StreamResult{};
  }
  const schema::Response& rec = *found->Response;
  logging::Info("bridge received exchange reply", {{"topic", topic},
                                                   {"exchange", found->ExchangeID},
                                                   {"response", rec.StatusCode}});

  int major = 0, minor = 0;
  if (!http::ParseHTTPVersion(rec.Proto, major, minor)) return Error::New("bad http version: " + Quote(rec.Proto));
  // The status line has three digits; anything else would not be HTTP.
  if (rec.StatusCode < 100 || rec.StatusCode > 999)
    return Error::New("bad status code: " + std::to_string(rec.StatusCode));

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
  if (!coding.empty() && !codec::Known(coding)) {
    (void)stored->Close();
    return Error::New("unknown content-encoding: " + Quote(coding));
  }

  ReplayAnswer answer;
  answer.head.proto_major = major;
  answer.head.proto_minor = minor;
  answer.head.status_code = rec.StatusCode;
  std::string_view reason = http::StatusText(rec.StatusCode);
  answer.head.status = reason.empty() ? "status code " + std::to_string(rec.StatusCode) : std::string(reason);
  if (rec.Header) answer.head.header = tokenNamesOnly(*rec.Header, topic);
  if (rec.Trailer) *answer.head.trailer = tokenNamesOnly(*rec.Trailer, topic);
  answer.stored = std::move(stored);
  answer.coding = std::move(coding);
  answer.truncated = rec.Truncated;

  StreamResult out;
  out.handler = std::make_unique<ReplayedStream>(
      std::move(answer), StreamLog{found->ExchangeID, token, method, url, manifest_id, topic});
  out.exchange = std::move(*found);
  out.exchange_json = std::move(handed_json);
  return out;
}

namespace {

// What the response writer gathers before a write to the browser: the head
// and a small body leave in one piece.
constexpr size_t kResponseBufferSize = 32 * 1024;

// Where an encoder's output goes while a Read runs: straight into the
// reader's buffer as long as it has room, and what does not fit is held for
// the next Read. Nothing is aimed at between Reads: the buffer is the
// caller's only while its Read lasts.
class intoBuffer final : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    const size_t n = std::min(data.size(), to_.size() - filled_);
    std::copy_n(data.data(), n, to_.data() + filled_);
    filled_ += n;
    held_.append(data.substr(n));
    return {};
  }

  // Starts a Read into `to`, with what was held before going first.
  void Aim(std::span<char> to) {
    const size_t n = std::min(to.size(), held_.size() - held_pos_);
    std::copy_n(held_.data() + held_pos_, n, to.data());
    held_pos_ += n;
    if (held_pos_ == held_.size()) {
      held_.clear();
      held_pos_ = 0;
    }
    to_ = to;
    filled_ = n;
  }
  // Whether the buffer aimed at is full (bytes are held only then).
  bool Full() const { return filled_ == to_.size(); }
  // Ends the Read: how much of its buffer was filled.
  size_t Release() {
    to_ = {};
    return std::exchange(filled_, 0);
  }

 private:
  std::span<char> to_;
  size_t filled_ = 0;
  std::string held_;  // from held_pos_ on, not yet handed over
  size_t held_pos_ = 0;
};

// The stored body compressed again to the recorded coding as it is read:
// each Read encodes more of the stored body until the caller's buffer is
// full or the body ends, the encoder writing into that buffer, so no task,
// pipe or second copy stands between the archive and the browser. Failures
// are logged with the stream's topic as they happen, and returned once what
// was encoded before them has been read. A stored body that fails leaves
// the coded stream unfinished, so the browser gets no well-formed stream of
// part of the body.
class encodedBody final : public io::ReadCloser {
 public:
  encodedBody(std::unique_ptr<io::ReadCloser> stored, const std::string& coding, std::string topic)
      : stored_(std::move(stored)), name_(codec::CoderName(coding)), topic_(std::move(topic)) {
    Result<std::unique_ptr<io::WriteCloser>> enc = codec::NewEncoder(coding, out_);
    if (enc.ok()) {
      enc_ = std::move(*enc);
    } else {
      err_ = fail("failed to create ", enc.error());
    }
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    out_.Aim(buf);
    while (!out_.Full() && !err_ && !done_) encodeMore();
    if (size_t n = out_.Release()) return n;
    if (err_) return err_;
    return ErrEOF();
  }
  Error Close() override { return stored_->Close(); }

 private:
  // Reads one piece of the stored body into the encoder, or ends the coded
  // stream at the body's end.
  void encodeMore() {
    Result<size_t> n = stored_->Read(in_);
    if (n.ok()) {
      if (Error e = enc_->Write(std::string_view(in_, *n))) err_ = fail("failed to copy body into ", e);
    } else if (!Is(n.error(), ErrEOF())) {
      err_ = fail("failed to copy body into ", n.error());
    } else {
      if (Error e = enc_->Close()) err_ = fail("failed to close ", e);
      done_ = true;
    }
  }
  Error fail(const char* what, const Error& err) {
    logging::Error(what + std::string(name_) + " writer for response", {{"topic", topic_}, {"err", err}});
    return err;
  }

  const std::unique_ptr<io::ReadCloser> stored_;
  const std::string_view name_;
  const std::string topic_;
  intoBuffer out_;  // before enc_, which writes into it
  std::unique_ptr<io::WriteCloser> enc_;
  char in_[32 * 1024];
  bool done_ = false;
  Error err_;
};

// The end of a body that the browser left before it ended, when recorded:
// the body fails there, so the response goes out cut off as it came in.
const Error& errRecordedCutOff() {
  static const Error& e = *new Error(Error::New("response was recorded cut off"));
  return e;
}

class cutOffBody final : public io::ReadCloser {
 public:
  explicit cutOffBody(std::unique_ptr<io::ReadCloser> body) : body_(std::move(body)) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = body_->Read(buf);
    if (!n.ok() && Is(n.error(), ErrEOF())) return errRecordedCutOff();
    return n;
  }
  Error Close() override { return body_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> body_;
};

// The request body, read to its end and dropped.
Error discard(io::Reader& body) {
  char sink[16 * 1024];
  for (;;) {
    Result<size_t> n = body.Read(sink);
    if (n.ok()) continue;
    return Is(n.error(), ErrEOF()) ? Error() : n.error();
  }
}

}  // namespace

ReplayedStream::ReplayedStream(ReplayAnswer answer, StreamLog lg)
    : answer_(std::move(answer)), lg_(std::move(lg)) {}

Error ReplayedStream::Serve(io::ReadWriteCloser& browser) {
  if (started_.exchange(true)) return {};  // aborted before
  Error err = answer(browser);
  if (answer_.stored) (void)answer_.stored->Close();  // not sent
  (void)browser.Close();
  finalClose();
  return err;
}

void ReplayedStream::Abort() {
  // While Serve runs there is nothing to end: it waits only on the browser.
  if (started_.exchange(true)) return;
  (void)answer_.stored->Close();
  finalClose();
}

// Reads the browser's request and drops it, then writes the recorded
// response; returns the browser's failure to take it.
Error ReplayedStream::answer(io::ReadWriteCloser& browser) {
  io::BufReader br(browser, 4096);
  Result<http::Request> req = http::ReadRequest(br);
  if (!req.ok()) {
    logging::Error("read invalid request on rwc", {{"err", req.error()}});
    return {};
  }
  // The whole request is read before the first byte of the answer.
  Error dropped = discard(*req->body);
  BrowserSide out(browser);
  if (dropped) {
    logging::Error("failed to discard request body", {{"err", dropped}});
  } else {
    http::Response& resp = answer_.head;
    resp.body = std::move(answer_.stored);
    if (!answer_.coding.empty())
      resp.body = std::make_unique<encodedBody>(std::move(resp.body), answer_.coding, lg_.topic);
    if (answer_.truncated) resp.body = std::make_unique<cutOffBody>(std::move(resp.body));
    io::BufWriter bw(out, kResponseBufferSize);
    Error e = http::WriteResponse(bw, resp,
                                  {.length_unknown = true, .chunk_unknown_length = true, .announce_trailer = true});
    if (Error f = bw.Flush(); !e) e = f;
    if (Is(e, errRecordedCutOff())) {
      logging::Info("replayed response cut off as recorded", {{"topic", lg_.topic}});
    } else if (e) {
      logging::Error("failed to copy blob to response side", {{"err", e}});
    }
    (void)resp.body->Close();
  }
  logging::Info("finished stream response", {{"exchange", lg_.exchange},
                                             {"manifest", lg_.manifest},
                                             {"method", lg_.method},
                                             {"url", lg_.url},
                                             {"manifest_id", lg_.manifest_id}});
  (void)req->body->Close();
  return out.err();
}

void ReplayedStream::finalClose() {
  logging::Info("final close for stream", {{"exchange", lg_.exchange},
                                           {"manifest", lg_.manifest},
                                           {"method", lg_.method},
                                           {"url", lg_.url},
                                           {"manifest_id", lg_.manifest_id}});
}

}  // namespace kestrova::bridge
