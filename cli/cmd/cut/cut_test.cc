// cut over small archives built here: the window, the two selection passes,
// what the output holds, and what bad input gives. A real recording is cut
// and replayed in cut_tool_test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "cli/cmd/cut/command.h"
#include "cli/logging/log.h"
#include "cli/schema/exchange.h"
#include "cli/storage/testutil.h"

namespace kestrova::cut {
namespace {

namespace fs = std::filesystem;
using storage::Archive;
using storage::Workspace;

const std::string kTime = "2026-01-02T03:04:05.5+01:00";

// One journal line.
std::string event(const std::string& id, const std::string& type, const std::string& data,
                  const std::string& attachment = "") {
  std::string line = R"({"event_id":")" + id + R"(","time":")" + kTime + R"(","type":")" + type +
                     R"(","data":)" + data;
  if (!attachment.empty()) line += R"(,"attachment":)" + attachment;
  return line + "}\n";
}
std::string transition(const std::string& id, const std::string& req, bool same_document = false) {
  return event(id, "page.transition",
               R"({"is_same_document":)" + std::string(same_document ? "true" : "false") +
                   R"(,"kestrova_request_id":")" + req + R"(","method":"GET","url":"https://a.test/)" + req + "\"}");
}
std::string load(const std::string& id, const std::string& req, const std::string& cache_key = "") {
  std::string data = R"({"kestrova_request_id":")" + req + R"(","method":"GET","url":"https://a.test/)" + req + "\"";
  if (!cache_key.empty()) data += R"(,"cache_key":")" + cache_key + R"(","was_cached":true)";
  return event(id, "url.load", data + "}");
}
std::string exchangeEvent(const std::string& id, const std::string& type, const std::string& ex) {
  return event(id, type, R"({"exchange_id":")" + ex + "\"}");
}
std::string created(const std::string& id, const std::string& ex) { return exchangeEvent(id, "exchange.created", ex); }
std::string completed(const std::string& id, const std::string& ex) {
  return exchangeEvent(id, "exchange.completed", ex);
}
std::string cookie(const std::string& id, const std::string& type = "cookie.set") {
  return event(id, type, R"({"name":"n","value":"<v>"})");
}

// Builds an input archive in a workspace of its own, kept apart from the
// workspaces that cuts make in `dir` (TMPDIR).
class Input {
 public:
  explicit Input(std::string dir) : dir_(std::move(dir)) {
    const std::string apart = dir_ + "/inputs";
    fs::create_directories(apart);
    setenv("TMPDIR", apart.c_str(), 1);
    Result<std::unique_ptr<Workspace>> ws = storage::NewWorkspace();
    setenv("TMPDIR", dir_.c_str(), 1);
    EXPECT_TRUE(ws.ok());
    if (ws.ok()) ws_ = std::move(*ws);
  }
  ~Input() {
    if (ws_) (void)ws_->Close();
  }

  std::string Blob(const std::string& content) {
    io::StringReader r(content);
    Result<std::string> id = ws_->PutBlob(r);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }
  void Link(const std::string& path, const std::string& content) { EXPECT_FALSE(ws_->SetLink(path, Blob(content))); }
  void Journal(const std::string& lines) { Link("tree/v1/journal.json", lines); }
  void Kernel(const std::string& script = "// kernel") { Link("tree/v1/runtime/entrypoint.js", script); }

  // An exchange answering manifest ID `req`, its bodies in blobs of their own.
  void Exchange(const std::string& id, const std::string& req, const std::string& cache_key = "",
                const std::string& response_body = "") {
    schema::Exchange ex;
    ex.ExchangeID = id;
    ex.Manifest.emplace();
    ex.Manifest->KestrovaRequestID = req;
    ex.Manifest->URL = "https://a.test/" + req;
    ex.Manifest->Method = "GET";
    if (!cache_key.empty()) ex.Manifest->CacheKey = cache_key;
    ex.Request.emplace();
    ex.Request->BlobID = Blob("request of " + id);
    ex.Response.emplace();
    ex.Response->StatusCode = 200;
    ex.Response->Body.BlobID = Blob(response_body.empty() ? "response of " + id : response_body);
    Link("tree/v1/exchanges/" + id + ".json", ex.JSON() + "\n");
  }

  std::string Pack(const std::string& name = "in.kestrova") {
    const std::string path = dir_ + "/" + name;
    Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(f.ok());
    EXPECT_FALSE(ws_->Pack(**f));
    EXPECT_FALSE((*f)->Close());
    return path;
  }
  Workspace& ws() { return *ws_; }

 private:
  const std::string dir_;
  std::unique_ptr<Workspace> ws_;
};

// What a cut wrote, read back through the archive reader.
struct Slice {
  std::vector<std::string> events, seed;  // event IDs in order
  std::vector<json::Value> journal;       // the events themselves
  std::set<std::string> exchanges;        // exchange IDs
  std::vector<std::string> links;         // every tree path
  std::set<std::string> blobs;            // every blob ID
  std::string browser;
  std::optional<std::string> kernel;
};

class CutTest : public storage::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    logging::InitForTest(dir_, &log_);
  }
  void TearDown() override {
    logging::DetachForTest();
    StorageTest::TearDown();
  }

  Error cut(const std::string& in, const std::string& out, const std::string& start = "",
            const std::string& end = "") {
    Command c;
    c.input = in;
    c.output = out;
    c.start = start;
    c.end = end;
    log_.str().clear();
    Error e = c.Slice();
    logging::Flush();
    return e;
  }

  std::string blobText(Archive& a, const std::string& id) {
    Result<std::unique_ptr<io::ReadCloser>> r = a.GetBlob(id);
    EXPECT_TRUE(r.ok()) << id << ": " << r.error().message();
    if (!r.ok()) return "";
    Result<std::string> all = io::ReadAll(**r);
    EXPECT_TRUE(all.ok());
    (void)(*r)->Close();
    return all.ok() ? *all : "";
  }
  std::string linked(Archive& a, const std::string& path) {
    Result<std::string> id = a.GetLink(path);
    EXPECT_TRUE(id.ok()) << path;
    return id.ok() ? blobText(a, *id) : "";
  }
  std::vector<json::Value> lines(const std::string& text) {
    std::vector<json::Value> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(*json::Parse(l));
    return out;
  }

  Slice read(const std::string& path) {
    Slice s;
    Result<std::unique_ptr<Archive>> a = storage::NewArchive(path);
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (!a.ok()) return s;
    Result<std::map<std::string, std::string>> links = (*a)->ListLinks("");
    for (const auto& [path, id] : *links) s.links.push_back(path);
    s.journal = lines(linked(**a, "tree/v1/journal.json"));
    for (const json::Value& ev : s.journal) s.events.push_back(ev["event_id"]);
    for (const json::Value& ev : lines(linked(**a, "tree/v1/seed.json"))) s.seed.push_back(ev["event_id"]);
    Result<std::map<std::string, std::string>> exchanges = (*a)->ListLinks("tree/v1/exchanges/*");
    for (const auto& [path, id] : *exchanges)
      s.exchanges.insert(json::Parse(blobText(**a, id))->at("exchange_id"));
    s.browser = linked(**a, "tree/v1/browser.json");
    if ((*a)->GetLink("tree/v1/runtime/entrypoint.js").ok()) s.kernel = linked(**a, "tree/v1/runtime/entrypoint.js");
    std::istringstream names(run("unzip -Z1 " + path));
    for (std::string n; std::getline(names, n);)
      if (n.starts_with("blobs/")) s.blobs.insert(n.substr(6));
    return s;
  }

  // Nothing of a failed cut may be left: no output, no temporary file, no
  // workspace.
  void expectNothingLeft(const std::string& out) {
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_FALSE(e.path().filename().string().starts_with("kestrova-workspace-")) << e.path();
  }

  bool logged(const std::string& text) const { return log_.str().find(text) != std::string::npos; }

  io::StringWriter log_;
};

// A journal of three page visits:
//   0 t1 transition req_1     5 t2 transition req_2     10 t3 transition req_3
//   1 c1 cookie.set           6 c2 cookie.delete        11 l3 url.load req_3
//   2 l1 url.load req_1       7 s2 localstorage.set     12 x3 created ex_3
//   3 x1 created ex_1         8 l2 url.load req_2       13 d2 completed ex_2
//   4 d1 completed ex_1       9 x2 created ex_2         14 d3 completed ex_3
std::string threeVisits() {
  return transition("t1", "req_1") + cookie("c1") + load("l1", "req_1") + created("x1", "ex_1") +
         completed("d1", "ex_1") + transition("t2", "req_2") + cookie("c2", "cookie.delete") +
         cookie("s2", "localstorage.set") + load("l2", "req_2") + created("x2", "ex_2") + transition("t3", "req_3") +
         load("l3", "req_3") + created("x3", "ex_3") + completed("d2", "ex_2") + completed("d3", "ex_3");
}

TEST_F(CutTest, Window) {
  Input in(dir_);
  in.Journal(threeVisits());
  for (const char* ex : {"ex_1", "ex_2", "ex_3"}) in.Exchange(ex, "req_" + std::string(ex).substr(3));
  in.Kernel();
  const std::string input = in.Pack();
  using V = std::vector<std::string>;
  struct {
    const char* name;
    std::string start, end;
    std::string err;  // "" for a cut that succeeds
    V events = {}, seed = {};
    std::set<std::string> exchanges = {};
  } cases[] = {
      {"neither: the whole journal", "", "", "",
       V{"t1", "c1", "l1", "x1", "d1", "t2", "c2", "s2", "l2", "x2", "t3", "l3", "x3", "d2", "d3"}, V{},
       {"ex_1", "ex_2", "ex_3"}},
      {"start only: to the end; earlier cookies seed", "t2", "", "",
       V{"t2", "c2", "s2", "l2", "x2", "t3", "l3", "x3", "d2", "d3"}, V{"c1"}, {"ex_2", "ex_3"}},
      {"end only: the end event and later completions drop out", "", "t3", "",
       V{"t1", "c1", "l1", "x1", "d1", "t2", "c2", "s2", "l2", "x2"}, V{}, {"ex_1", "ex_2"}},
      {"both", "t2", "t3", "", V{"t2", "c2", "s2", "l2", "x2"}, V{"c1"}, {"ex_2"}},
      {"the last visit: the window's events whatever their exchange", "t3", "", "", V{"t3", "l3", "x3", "d2", "d3"},
       V{"c1", "c2", "s2"}, {"ex_3"}},
      {"same event", "t2", "t2", "start=5, end=5: same event"},
      {"bad order", "t3", "t2", "start=10, end=5: bad order"},
      {"start not a transition", "l1", "", "start=2: l1: type=\"url.load\": not a page transition"},
      {"end not a transition", "t1", "c2", "end=6: c2: type=\"cookie.delete\": not a page transition"},
      {"unknown start", "ev_nope", "t3", "start event \"ev_nope\": not found"},
      {"unknown end", "t1", "ev_nope", "end event: \"ev_nope\": not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/out.kestrova";
    Error e = cut(input, out, c.start, c.end);
    if (!c.err.empty()) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.err);
      expectNothingLeft(out);
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    Slice s = read(out);
    EXPECT_EQ(s.events, c.events);
    EXPECT_EQ(s.seed, c.seed);
    EXPECT_EQ(s.exchanges, c.exchanges);
    EXPECT_EQ(s.browser, "{\"time\":\"" + kTime + "\"}\n");
    EXPECT_EQ(s.kernel, "// kernel");
    EXPECT_TRUE(logged("msg=\"wrote output archive\" path=" + out + " size=" + std::to_string(fs::file_size(out))))
        << log_.str();
    fs::remove(out);
  }
}

TEST_F(CutTest, OutputIsSelfContainedWithNewBlobs) {
  Input in(dir_);
  const std::string shot = in.Blob("PNG bytes");
  const std::string dom = in.Blob("<html>");
  in.Journal(transition("t1", "req_1") + load("l1", "req_1") + created("x1", "ex_1") +
             event("p1", "screenshot.create", "{}", "\"" + shot + "\"") +
             event("p2", "dom.snapshot", R"({"b":1,"a":"<&>"})", "\"" + dom + "\"") + completed("d1", "ex_1"));
  in.Exchange("ex_1", "req_1", "", "the body");
  in.Link("tree/v1/version.json", "{}");
  in.Kernel("// the script");
  const std::string input = in.Pack();
  const std::string out = dir_ + "/out.kestrova";
  ASSERT_FALSE(cut(input, out)) << log_.str();

  Slice s = read(out);
  EXPECT_EQ(s.links, (std::vector<std::string>{"tree/v1/browser.json", "tree/v1/exchanges/ex_1.json",
                                               "tree/v1/journal.json", "tree/v1/runtime/entrypoint.js",
                                               "tree/v1/seed.json", "tree/v1/tags.json"}));
  std::set<std::string> input_blobs;
  for (const auto& e : fs::directory_iterator(in.ws().Root() + "/blobs")) input_blobs.insert(e.path().filename());
  for (const std::string& b : s.blobs) EXPECT_FALSE(input_blobs.contains(b)) << b;

  Result<std::unique_ptr<Archive>> a = storage::NewArchive(out);
  ASSERT_TRUE(a.ok());
  // Both attachments, whatever their event's type, name copies in the slice.
  for (const auto& [id, content] : {std::pair{"p1", "PNG bytes"}, std::pair{"p2", "<html>"}}) {
    SCOPED_TRACE(id);
    const json::Value& ev = *std::find_if(s.journal.begin(), s.journal.end(),
                                          [&](const json::Value& v) { return v["event_id"] == id; });
    ASSERT_TRUE(ev.contains("attachment"));
    const std::string blob = ev["attachment"];
    EXPECT_TRUE(s.blobs.contains(blob));
    EXPECT_EQ(blobText(**a, blob), content);
  }
  Result<schema::Exchange> ex = schema::NewExchangeFromJSON(linked(**a, "tree/v1/exchanges/ex_1.json"));
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(blobText(**a, *ex->Request->BlobID), "request of ex_1");
  EXPECT_EQ(blobText(**a, *ex->Response->Body.BlobID), "the body");
  EXPECT_TRUE(s.blobs.contains(*ex->Response->Body.BlobID));
  // Events are written as decoded: keys sorted, this tool's escapes.
  EXPECT_NE(linked(**a, "tree/v1/journal.json").find(R"("data":{"a":"\u003c\u0026\u003e","b":1})"),
            std::string::npos);
  EXPECT_EQ(linked(**a, "tree/v1/tags.json").substr(0, 15), "{\"started_at\":\"");
  // The output is a zip other tools read and check.
  run("unzip -tq " + out);
}

TEST_F(CutTest, ExchangeSelection) {
  struct {
    const char* name;
    std::function<void(Input&)> build;
    std::string start;
    std::set<std::string> exchanges;
    std::vector<std::string> events;  // empty when not checked
    std::string err = "";
    std::string log = "";  // a line the cut must log
  } cases[] = {
      {"a cached load brings an exchange made long before the window, its events and bodies",
       [](Input& in) {
         in.Exchange("ex_old", "req_0", "key A");
         in.Exchange("ex_other", "req_9", "key B");
         in.Exchange("ex_1", "req_1");
         in.Journal(transition("t0", "req_0") + created("x0", "ex_old") + completed("d0", "ex_old") +
                    created("x9", "ex_other") + created("xn", "ex_never_stored") + transition("t1", "req_1") +
                    load("l1", "req_1") + load("lc", "req_5", "key A"));
       },
       "t1", {"ex_old", "ex_1"}, {"x0", "d0", "t1", "l1", "lc"}, "",
       "msg=\"matched url.load by cache key\" i=lc j=x0 method=GET url=https://a.test/req_5 manifest=req_5 "
       "exchange=ex_old"},
      {"the nearest earlier exchange with the key wins",
       [](Input& in) {
         in.Exchange("ex_a", "req_a", "key A");
         in.Exchange("ex_b", "req_b", "key A");
         in.Journal(created("xa", "ex_a") + created("xb", "ex_b") + transition("t1", "req_b") +
                    load("lc", "req_5", "key A"));
       },
       "t1", {"ex_b"}, {"xb", "t1", "lc"}},
      {"a linked exchange missing from the input stops the walk back",
       [](Input& in) {
         in.Exchange("ex_a", "req_a", "key A");
         in.Link("tree/v1/exchanges/ex_gone.json", R"({"exchange_id":"ex_renamed","manifest":{}})");
         in.Journal(created("xa", "ex_a") + created("xg", "ex_gone") + transition("t1", "req_a") +
                    load("lc", "req_5", "key A"));
       },
       "t1", {}, {}, "[i=3]=lc: events[j=1]=xg: exchange \"ex_gone\" not found"},
      {"a load matched by manifest ID takes every exchange of that ID",
       [](Input& in) {
         in.Exchange("ex_1", "req_1");
         in.Exchange("ex_2", "req_1");
         in.Exchange("ex_3", "req_3");
         in.Journal(transition("t1", "req_1") + load("l1", "req_1"));
       },
       "", {"ex_1", "ex_2"}, {"t1", "l1"}, "",
       "msg=\"matched url.load by manifest ID\" i=l1 method=GET url=https://a.test/req_1 manifest=req_1 "
       "exchange=ex_2"},
      {"a transition alone takes the first exchange of its manifest ID",
       [](Input& in) {
         in.Exchange("ex_2", "req_1");
         in.Exchange("ex_1", "req_1");
         in.Journal(transition("t1", "req_1"));
       },
       "", {"ex_1"}, {"t1"}, "",
       "msg=\"matched page.transition by manifest ID\" i=0 method=GET url=https://a.test/req_1 manifest=req_1 "
       "exchange=ex_1"},
      {"unmatched loads are logged and the cut goes on",
       [](Input& in) { in.Journal(transition("t1", "req_1") + load("l1", "req_7") + load("lc", "req_8", "key Z")); },
       "", {}, {"t1", "l1", "lc"}, "",
       "msg=\"failed to match url.load\" i=1 method=GET url=https://a.test/req_7 manifest=req_7"},
      {"a same-document transition", [](Input& in) { in.Journal(transition("t1", "req_1", true)); }, "", {}, {},
       "i=0: page.transition is the same document"},
      {"a transition without manifest ID", [](Input& in) { in.Journal(transition("t1", "")); }, "", {}, {},
       "i=0: page.transition missing manifest ID"},
      {"a load without manifest ID", [](Input& in) { in.Journal(transition("t1", "req_1") + load("l1", "")); }, "",
       {}, {}, "i=1: url.load missing manifest ID"},
      {"a cached load without cache key",
       [](Input& in) {
         in.Journal(transition("t1", "req_1") +
                    event("l1", "url.load", R"({"kestrova_request_id":"req_1","was_cached":true})"));
       },
       "", {}, {}, "i=1: url.load missing cache_key"},
      {"load data of the wrong shape",
       [](Input& in) {
         in.Journal(transition("t1", "req_1") + event("l1", "url.load", R"({"kestrova_request_id":"r","was_cached":"yes"})"));
       },
       "", {}, {}, "re-decode data: cannot unmarshal string into url.load.was_cached of type bool"},
      {"an exchange event before the window whose data is not an object",
       [](Input& in) { in.Journal(event("x1", "exchange.completed", "[1]") + transition("t1", "req_1")); }, "t1",
       {}, {}, "re-decode data: 0: cannot unmarshal array into exchange.completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/out.kestrova";
    std::string input;
    {
      Input in(dir_);
      c.build(in);
      input = in.Pack();
    }
    Error e = cut(input, out, c.start);
    if (!c.err.empty()) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.err);
      expectNothingLeft(out);
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    Slice s = read(out);
    EXPECT_EQ(s.exchanges, c.exchanges);
    if (!c.events.empty()) {
      EXPECT_EQ(s.events, c.events);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log)) << log_.str();
    }
    fs::remove(out);
  }
}

TEST_F(CutTest, InputWithoutKernelScript) {
  Input in(dir_);
  in.Journal(transition("t1", "req_1"));
  const std::string input = in.Pack();
  const std::string out = dir_ + "/out.kestrova";
  ASSERT_FALSE(cut(input, out));
  EXPECT_FALSE(read(out).kernel);
  EXPECT_TRUE(logged("msg=\"skipping output kernel\""));
}

// The output replaces -o only once complete, so -o may name the input: a
// failed cut leaves it byte for byte, a good one replaces it.
TEST_F(CutTest, OutputNamingTheInput) {
  Input in(dir_);
  in.Journal(threeVisits());
  for (const char* ex : {"ex_1", "ex_2", "ex_3"}) in.Exchange(ex, "req_" + std::string(ex).substr(3));
  const std::string path = in.Pack("same.kestrova");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string before = readFile(path);

  EXPECT_TRUE(cut(path, path, "t3", "t1"));
  EXPECT_EQ(readFile(path), before);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  ASSERT_FALSE(cut(path, path, "t2", "t3"));
  Slice s = read(path);
  EXPECT_EQ(s.events, (std::vector<std::string>{"t2", "c2", "s2", "l2", "x2"}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private recording stays private";
}

// Every damage of the input gives an error; nothing of the output is left.
TEST_F(CutTest, BadInput) {
  struct {
    const char* name;
    std::function<std::string(Input&)> build;  // returns the input path
    std::string err;                            // the error begins with it
    std::string tail = "";                      // and ends with this
  } cases[] = {
      {"missing file", [&](Input&) { return dir_ + "/none.kestrova"; }, "open archive: open zip: open "},
      {"not a zip",
       [&](Input&) {
         std::ofstream(dir_ + "/text.kestrova") << "hello";
         return dir_ + "/text.kestrova";
       },
       "open archive: open zip: zip: not a valid zip file"},
      {"truncated archive",
       [&](Input& in) {
         in.Journal(transition("t1", "req_1"));
         std::string p = in.Pack();
         fs::resize_file(p, fs::file_size(p) / 2);
         return p;
       },
       "open archive: open zip: zip: not a valid zip file"},
      {"no journal", [](Input& in) { return in.Pack(); }, "read input journal: get link: open link: open "},
      {"empty journal",
       [](Input& in) {
         in.Journal("");
         return in.Pack();
       },
       "start=0: the journal has no events"},
      {"journal whose last line is cut short",
       [](Input& in) {
         in.Journal(transition("t1", "req_1") + "{\"event_id\":\"t2\",\"ty");
         return in.Pack();
       },
       "read input journal: decode event: unexpected EOF (len=1)"},
      {"journal line that is not an event",
       [](Input& in) {
         in.Journal(transition("t1", "req_1") + "[1,2]\n");
         return in.Pack();
       },
       "read input journal: decode event: cannot unmarshal array into Event (len=1)"},
      {"exchange that does not decode",
       [](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Link("tree/v1/exchanges/ex_1.json", "{\"exchange_id\":");
         return in.Pack();
       },
       "exchange graph: tree/v1/exchanges/ex_1.json: create exchange: decode json: unexpected EOF"},
      {"exchange whose blob is missing",
       [](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Exchange("ex_1", "req_1");
         in.Exchange("ex_2", "req_1");
         fs::remove(in.ws().Root() + "/blobs/" + *in.ws().GetLink("tree/v1/exchanges/ex_2.json"));
         return in.Pack();
       },
       "exchange graph: tree/v1/exchanges/ex_2.json: get blob: open blob: open blobs/blob_", ": file does not exist"},
      {"exchange whose bytes were damaged",
       [&](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Exchange("ex_1", "req_1", "unmistakable-key");
         std::string p = in.Pack();
         std::string bytes = readFile(p);
         bytes.replace(bytes.find("unmistakable"), 1, "U");
         std::ofstream(p, std::ios::binary) << bytes;
         return p;
       },
       "exchange graph: tree/v1/exchanges/ex_1.json: create exchange: decode json: zip: checksum error"},
      // Exchanges the slice does not take are checked whole all the same.
      {"exchange not taken whose header holds a number",
       [](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Exchange("ex_1", "req_1");
         in.Link("tree/v1/exchanges/ex_2.json",
                 R"({"exchange_id":"ex_2","manifest":{"kestrova_request_id":"req_2"},"response":{"header":{"A":[1]}}})");
         return in.Pack();
       },
       "exchange graph: tree/v1/exchanges/ex_2.json: create exchange: decode json: cannot unmarshal number into "
       "Response.header of type string"},
      {"exchange not taken whose certificate is not Base64",
       [](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Exchange("ex_1", "req_1");
         in.Link("tree/v1/exchanges/ex_2.json",
                 R"({"exchange_id":"ex_2","manifest":{"kestrova_request_id":"req_2"},"tls":{"peer_certificates":["%"]}})");
         return in.Pack();
       },
       "exchange graph: tree/v1/exchanges/ex_2.json: create exchange: decode json: TLS.peer_certificates"},
      {"exchange without manifest",
       [](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Link("tree/v1/exchanges/ex_1.json", "{\"exchange_id\":\"ex_1\"}");
         return in.Pack();
       },
       "exchange graph: tree/v1/exchanges/ex_1.json: malformed manifest"},
      {"link whose blob is missing",
       [](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Exchange("ex_1", "req_1");
         schema::Exchange ex = *schema::NewExchangeFromJSON(*in.ws().ReadBlob(*in.ws().GetLink("tree/v1/exchanges/ex_1.json")));
         fs::remove(in.ws().Root() + "/blobs/" + *ex.Response->Body.BlobID);
         return in.Pack();
       },
       "ex_1: write response: get blob: open blob: open blobs/blob_"},
      {"body whose bytes were damaged",
       [&](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Exchange("ex_1", "req_1", "", "an unmistakable body");
         std::string p = in.Pack();
         std::string bytes = readFile(p);
         bytes.replace(bytes.find("unmistakable"), 1, "U");
         std::ofstream(p, std::ios::binary) << bytes;
         return p;
       },
       "pack workspace: add to zip blobs/blob_", ": zip: checksum error"},
      {"response body given as bytes only",
       [](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Link("tree/v1/exchanges/ex_1.json",
                 R"({"exchange_id":"ex_1","manifest":{"kestrova_request_id":"req_1"},)"
                 R"("request":{"blob_id":")" + in.Blob("") + R"("},"response":{"body":{"blob_id":null,"bytes":"aGk="}}})");
         return in.Pack();
       },
       "ex_1: write response: missing blob"},
      {"exchange without response",
       [](Input& in) {
         in.Journal(transition("t1", "req_1"));
         in.Link("tree/v1/exchanges/ex_1.json", R"({"exchange_id":"ex_1","manifest":{"kestrova_request_id":"req_1"},)"
                                                R"("request":{"blob_id":")" + in.Blob("") + R"("}})");
         return in.Pack();
       },
       "ex_1: write response: no response record"},
      {"screenshot without attachment",
       [](Input& in) {
         in.Journal(transition("t1", "req_1") + event("p1", "screenshot.create", "{}"));
         return in.Pack();
       },
       "tree/v1/journal.json: screenshot: p1: missing attachment"},
      {"attachment naming no blob",
       [](Input& in) {
         in.Journal(transition("t1", "req_1") + event("p1", "dom.snapshot", "{}", "\"blob_gone\""));
         return in.Pack();
       },
       "tree/v1/journal.json: attachment: p1: get blob: open blob: open blobs/blob_gone: "},
      {"attachment that is not a blob ID",
       [](Input& in) {
         in.Journal(transition("t1", "req_1") + event("p1", "screenshot.create", "{}", "[1]"));
         return in.Pack();
       },
       "tree/v1/journal.json: screenshot: p1: decode attachment: cannot unmarshal array into blob ID string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/out.kestrova";
    std::string input;
    {
      Input in(dir_);
      input = c.build(in);
    }
    Error e = cut(input, out);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with(c.err)) << e.message();
    EXPECT_TRUE(e.message().ends_with(c.tail)) << e.message();
    expectNothingLeft(out);
  }
}

TEST_F(CutTest, OutputPathsThatCannotBeWritten) {
  std::string input;
  {
    Input in(dir_);
    in.Journal(transition("t1", "req_1"));
    input = in.Pack();
  }
  struct Case {
    const char* name;
    std::string out, err;
  };
  std::vector<Case> cases = {
      {"missing directory", dir_ + "/missing/out.kestrova",
       "create output file: open " + dir_ + "/missing/out.kestrova.tmp: no such file or directory"},
      {"a directory that takes no files", "/proc/out.kestrova", "create output file: open /proc/out.kestrova.tmp: "},
  };
  // Root writes into directories whatever their mode says.
  if (::geteuid() != 0) {
    fs::create_directory(dir_ + "/ro");
    fs::permissions(dir_ + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({"read-only directory", dir_ + "/ro/out.kestrova",
                     "create output file: open " + dir_ + "/ro/out.kestrova.tmp: permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = cut(input, c.out);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with(c.err)) << e.message();
    expectNothingLeft(c.out);
  }
  EXPECT_EQ(cut("", "x").message(), "missing -i");
  EXPECT_EQ(cut(input, "").message(), "missing -o");
}

}  // namespace
}  // namespace kestrova::cut
