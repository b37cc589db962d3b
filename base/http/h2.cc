#include "base/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

namespace kestrova::http {
namespace {

constexpr size_t kUploadChunk = 16384;
constexpr size_t kReadChunk = 128 * 1024;  // a burst of records in one read

// Hop-by-hop fields have no meaning in HTTP/2 and a server must reject a
// request that carries them.
bool connectionSpecific(std::string_view lower, std::string_view value) {
  if (lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
      lower == "upgrade" || lower == "transfer-encoding" || lower == "host") {
    return true;
  }
  return lower == "te" && ToLower(TrimOWS(value)) != "trailers";
}

bool validValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Error streamError(int32_t id, uint32_t code) {
  return Error::New("stream error: stream ID " + std::to_string(id) + "; " +
                    nghttp2_http2_strerror(code) + "; received from peer");
}

}  // namespace

struct H2Client::Callbacks {
  static H2Client* self(void* user) { return static_cast<H2Client*>(user); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Client* c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c->stream_id_) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (c->head_done_) {
      // A HEADERS block after the final head carries trailers.
      if (!n.starts_with(":")) (*c->trailer_)[CanonicalHeaderKey(n)].push_back(std::move(v));
      return 0;
    }
    if (n == ":status") {
      int code = 0;
      std::from_chars(v.data(), v.data() + v.size(), code);
      c->status_ = code;
    } else if (!n.starts_with(":")) {
      c->header_[CanonicalHeaderKey(n)].push_back(std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Client* c = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      const nghttp2_goaway& g = frame->goaway;
      c->goaway_ = Error::New(
          "http2: server sent GOAWAY and closed the connection; LastStreamID=" +
          std::to_string(g.last_stream_id) + ", ErrCode=" + nghttp2_http2_strerror(g.error_code) +
          ", debug=" + Quote(std::string_view(reinterpret_cast<const char*>(g.opaque_data), g.opaque_data_len)));
      return 0;
    }
    if (frame->hd.stream_id != c->stream_id_ || c->stream_id_ < 0) return 0;
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !c->head_done_) {
      if (c->status_ >= 100 && c->status_ < 200 && c->status_ != 101 && !end_stream) {
        // Informational: wait for the real head.
        c->status_ = 0;
        c->header_.clear();
        return 0;
      }
      c->head_done_ = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end_stream) {
      c->body_eof_ = true;
    }
    c->cv_.notify_all();
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user) {
    H2Client* c = self(user);
    if (stream_id != c->stream_id_) return 0;
    if (c->body_closed_) {
      // Nobody will read it: give the window back at once.
      nghttp2_session_consume(c->session_, stream_id, len);
      return 0;
    }
    if (c->body_off_ > 0 && c->body_off_ * 2 >= c->body_.size()) {
      c->body_.erase(0, c->body_off_);
      c->body_off_ = 0;
    }
    c->body_.append(reinterpret_cast<const char*>(data), len);
    c->cv_.notify_all();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t code, void* user) {
    H2Client* c = self(user);
    if (stream_id != c->stream_id_) return 0;
    if (code != NGHTTP2_NO_ERROR && !c->body_eof_) {
      if (!c->err_) c->err_ = streamError(stream_id, code);
    } else if (!c->body_eof_ && !c->err_) {
      c->err_ = ErrUnexpectedEOF();
    }
    c->upload_done_ = true;
    c->cv_.notify_all();
    return 0;
  }

  static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    H2Client* c = self(user);
    size_t avail = c->upload_.size() - c->upload_off_;
    if (avail == 0) {
      if (c->upload_eof_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(avail, length);
    std::memcpy(buf, c->upload_.data() + c->upload_off_, n);
    c->upload_off_ += n;
    if (c->upload_off_ == c->upload_.size()) {
      c->upload_.clear();
      c->upload_off_ = 0;
      if (c->upload_eof_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    c->cv_.notify_all();
    return static_cast<ssize_t>(n);
  }
};

Result<std::unique_ptr<H2Client>> H2Client::New(io::ReadWriteCloser& conn) {
  std::unique_ptr<H2Client> c(new H2Client(conn));
  if (Error e = c->init()) {
    (void)c->Close();
    return e;
  }
  return c;
}

Error H2Client::init() {
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New("out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Error::New("out of memory");
  }
  // Windows reopen only as the body is read, so a slow reader slows the
  // server instead of filling memory.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, kH2HeaderTableSize);
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Error::New(nghttp2_strerror(rv));

  // Chrome's SETTINGS, in Chrome's order, then its connection window.
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kH2HeaderTableSize},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2InitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderListSize},
  };
  {
    std::lock_guard lk(mu_);
    if ((rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv))) != 0 ||
        (rv = nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0,
                                           static_cast<int32_t>(kH2ConnectionWindowIncrement))) != 0) {
      return Error::New(nghttp2_strerror(rv));
    }
  }
  read_buf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  return flush();
}

Error H2Client::flush() {
  std::lock_guard wl(write_mu_);
  for (;;) {
    std::string out;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrNetClosed();
      for (;;) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Error e = Error::New(nghttp2_strerror(static_cast<int>(n)));
          failLocked(e);
          return e;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() >= 65536) break;
      }
    }
    if (out.empty()) return {};
    if (Error e = conn_.Write(out)) {
      std::lock_guard lk(mu_);
      failLocked(e);
      return e;
    }
  }
}

void H2Client::failLocked(Error err) {
  if (!err_) err_ = std::move(err);
  upload_done_ = true;
  cv_.notify_all();
}

void H2Client::awaitLocked(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready) {
  while (!ready() && !err_ && !closed_) {
    if (reading_) {
      cv_.wait(lk);
      continue;
    }
    reading_ = true;
    lk.unlock();
    readOnce();
    lk.lock();
    reading_ = false;
    cv_.notify_all();
  }
}

void H2Client::readOnce() {
  Result<size_t> n = conn_.Read(std::span<char>(read_buf_.get(), kReadChunk));
  if (!n.ok()) {
    std::lock_guard lk(mu_);
    // The end of the connection in the middle of the exchange.
    if (Is(n.error(), ErrEOF())) failLocked(goaway_ ? goaway_ : ErrUnexpectedEOF());
    else failLocked(n.error());
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(read_buf_.get()), *n);
    if (rv < 0) {
      failLocked(Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv))));
      return;
    }
  }
  // Sends what the input called for (SETTINGS and PING acks, window
  // updates, a GOAWAY after a protocol error).
  (void)flush();
}

Result<Response> H2Client::RoundTrip(Request& req) {
  req_body_ = std::move(req.body);
  bool has_body = req_body_ && req.content_length != 0;
  if (req_body_ && !has_body) {
    (void)req_body_->Close();
  }
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string authority = req.host.empty() ? req.url.host : req.host;
  std::string scheme = req.url.scheme.empty() ? "https" : req.url.scheme;
  std::string path = req.url.RequestURI();

  // Chrome's pseudo-header order: method, authority, scheme, path.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":authority", authority}};
  if (method != "CONNECT") {
    fields.push_back({":scheme", scheme});
    fields.push_back({":path", path});
  }
  std::string length;
  if (req.content_length > 0 ||
      (req.content_length == 0 && (method == "POST" || method == "PUT" || method == "PATCH"))) {
    length = std::to_string(req.content_length);
  }
  bool length_placed = length.empty();
  std::map<std::string, size_t> used;
  auto add = [&](const std::string& lower, const std::string& value) -> Error {
    if (!validValue(value)) return Error::New("invalid header field value for " + Quote(lower));
    if (connectionSpecific(lower, value)) return {};
    fields.push_back({lower, value});
    return {};
  };
  for (const std::string& name : req.header_order) {
    std::string lower = ToLower(name);
    if (lower == "content-length") {
      if (!length_placed) fields.push_back({"content-length", length});
      length_placed = true;
      continue;
    }
    auto it = req.header.find(CanonicalHeaderKey(name));
    if (it == req.header.end()) continue;
    size_t& i = used[it->first];
    if (i >= it->second.size()) continue;
    if (Error e = add(lower, it->second[i++])) return e;
  }
  if (!length_placed) {
    // Chrome sends the length right after the pseudo-headers.
    fields.insert(fields.begin() + (method == "CONNECT" ? 2 : 4), {"content-length", length});
  }
  for (const auto& [canon, values] : req.header) {
    if (canon == "Content-Length") continue;
    size_t from = used.count(canon) ? used[canon] : 0;
    for (size_t i = from; i < values.size(); i++) {
      if (Error e = add(ToLower(canon), values[i])) return e;
    }
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_priority_spec pri;
  nghttp2_priority_spec_init(&pri, 0, 256, 1);
  nghttp2_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = Callbacks::readUpload;
  {
    std::lock_guard lk(mu_);
    if (err_) return err_;
    int32_t id = nghttp2_submit_request(session_, &pri, nva.data(), nva.size(), has_body ? &prd : nullptr,
                                        nullptr);
    if (id < 0) return Error::New(nghttp2_strerror(id));
    stream_id_ = id;
  }
  if (Error e = flush()) return e;
  upload_length_ = req.content_length;
  if (has_body) {
    if (Error e = uploader_.Start([this] { uploadLoop(); })) {
      std::lock_guard lk(req_body_mu_);
      (void)req_body_->Close();
      return Wrap(e, "upload body");
    }
  }

  Response resp;
  {
    std::unique_lock lk(mu_);
    awaitLocked(lk, [&] { return head_done_; });
    if (!head_done_) return err_ ? err_ : ErrNetClosed();
    resp.status_code = status_;
    resp.header = header_;
  }
  resp.proto = "HTTP/2.0";
  resp.proto_major = 2;
  resp.proto_minor = 0;
  resp.status = std::string(StatusText(resp.status_code));
  resp.request_method = method;
  resp.trailer = trailer_;
  resp.content_length = -1;
  const std::vector<std::string>& cl = HeaderValues(resp.header, "Content-Length");
  if (cl.size() == 1) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl[0].data(), cl[0].data() + cl[0].size(), n);
    if (ec == std::errc() && p == cl[0].data() + cl[0].size() && n >= 0) resp.content_length = n;
  }
  class Body final : public io::ReadCloser {
   public:
    explicit Body(H2Client& c) : c_(c) {}
    Result<size_t> Read(std::span<char> buf) override { return c_.ReadBody(buf); }
    Error Close() override { return c_.CloseBody(); }

   private:
    H2Client& c_;
  };
  resp.body = std::make_unique<Body>(*this);
  return resp;
}

void H2Client::uploadLoop() {
  std::vector<char> buf(kUploadChunk);
  Error err;
  int64_t sent = 0;
  for (;;) {
    Result<size_t> n = req_body_->Read(buf);
    bool eof = !n.ok() && Is(n.error(), ErrEOF());
    if (!n.ok() && !eof) {
      err = n.error();
      break;
    }
    if (n.ok()) sent += static_cast<int64_t>(*n);
    // A body that disagrees with its declared length would leave the server
    // waiting or misreading: stop instead of sending it.
    if (upload_length_ >= 0 && (sent > upload_length_ || (eof && sent != upload_length_))) {
      err = Error::New("http: ContentLength=" + std::to_string(upload_length_) + " with Body length " +
                       std::to_string(sent));
      break;
    }
    {
      std::unique_lock lk(mu_);
      if (upload_done_ || closed_) break;
      if (n.ok()) upload_.append(buf.data(), *n);
      upload_eof_ = eof;
      nghttp2_session_resume_data(session_, stream_id_);
    }
    if (flush()) break;
    if (eof) break;
    // Wait until nghttp2 has taken the chunk: flow control paces the reads.
    std::unique_lock lk(mu_);
    awaitLocked(lk, [&] { return upload_.empty() || upload_done_; });
    if (upload_done_ || closed_ || err_) break;
  }
  {
    std::lock_guard lk(req_body_mu_);
    (void)req_body_->Close();
  }
  if (err) {
    // The request cannot be completed: cancel the stream, and let the
    // response side see why.
    {
      std::lock_guard lk(mu_);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
      failLocked(Wrap(err, "request body"));
    }
    (void)flush();
    // The exchange is over, but a thread waiting for the response may be
    // blocked reading a server that will never answer: end that read.
    (void)conn_.Close();
  }
}

Result<size_t> H2Client::ReadBody(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  size_t n = 0;
  {
    std::unique_lock lk(mu_);
    awaitLocked(lk, [&] { return body_off_ < body_.size() || body_eof_ || body_closed_; });
    if (body_closed_) return Error::New("http2: response body closed");
    if (body_off_ < body_.size()) {
      n = std::min(buf.size(), body_.size() - body_off_);
      std::memcpy(buf.data(), body_.data() + body_off_, n);
      body_off_ += n;
      if (body_off_ == body_.size()) {
        body_.clear();
        body_off_ = 0;
      }
      if (session_) nghttp2_session_consume(session_, stream_id_, n);
    } else if (body_eof_) {
      return ErrEOF();
    } else {
      return err_ ? err_ : ErrNetClosed();
    }
  }
  // A WINDOW_UPDATE may now be due; a write failure shows on the next read.
  (void)flush();
  return n;
}

Error H2Client::CloseBody() {
  {
    std::lock_guard lk(mu_);
    if (body_closed_) return {};
    body_closed_ = true;
    if (!body_eof_ && !err_ && !closed_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
    }
    cv_.notify_all();
  }
  (void)flush();
  return {};
}

Error H2Client::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_ && !session_) return {};
    closed_ = true;
    upload_done_ = true;
    cv_.notify_all();
  }
  // Closing the connection ends a read in progress.
  Error err = conn_.Close();
  if (Is(err, ErrNetClosed())) err = {};
  {
    std::lock_guard lk(req_body_mu_);
    if (req_body_ && uploader_.joinable()) (void)req_body_->Close();
  }
  if (uploader_.joinable()) uploader_.join();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !reading_; });
    if (session_) nghttp2_session_del(session_);
    session_ = nullptr;
  }
  return err;
}

H2Client::~H2Client() { (void)Close(); }

}  // namespace kestrova::http
