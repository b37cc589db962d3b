#include "cli/bridge/script_host.h"

#include <gtest/gtest.h>

#include "base/js/loop.h"
#include "base/sync/sync.h"
#include "cli/kernel/kernel.h"

namespace kestrova::bridge {
namespace {

using namespace std::chrono_literals;

class NoFS : public kernel::FS {
 public:
  std::string GETBLOB(std::string_view) override { return "null"; }
  std::string GETLINK(std::string_view) override { return "null"; }
};

// A kernel, an event loop and a host whose console lines come to the test.
struct Host {
  NoFS fs;
  std::unique_ptr<kernel::VM> vm = kernel::New(fs);
  std::unique_ptr<Runner> runner = NewKernelRunner(kernel::NewContext("backend", *vm));
  std::shared_ptr<sync::Queue<std::string>> lines = std::make_shared<sync::Queue<std::string>>(1000);
  std::unique_ptr<js::EventLoop> loop;
  std::unique_ptr<ScriptHost> host;

  explicit Host(std::string env = "backend", std::string prefix = "[backend] ") {
    auto l = js::EventLoop::Start();
    EXPECT_TRUE(l.ok());
    loop = std::move(*l);
    HostOptions opts;
    opts.env = std::move(env);
    opts.console_prefix = std::move(prefix);
    opts.write = [q = lines](std::string_view line) { q->TryPush(std::string(line)); };
    host = std::make_unique<ScriptHost>(loop->poster(), *runner, opts);
  }
  ~Host() {
    loop->Stop();
    loop->Done().Wait();
    host.reset();
  }
  std::string SetUp(std::string script) {
    Error err = SetUpScript(*loop, *host, std::move(script));
    return err ? err.message() : "";
  }
  std::string Line() { return lines->PopFor(10s).value_or("<timeout>"); }
};

TEST(ScriptHost, Globals) {
  Host h;
  ASSERT_EQ(h.SetUp(R"(
    console.log(btoa('h\u00e9llo \u{1F600}'));
    console.log(atob(btoa('h\u00e9llo')) === 'h\u00e9llo');
    console.log(atob('not base64!'));
    console.log(atob('/w==') === '\uFFFD');
    console.log(btoa(12));
    console.log('first', 'second');
    console.log();
    console.log(kestrova.env);
    console.log(typeof kestrova.__op);
    const t0 = performance.now();
    console.log(Number.isInteger(t0) && t0 >= 0);
    console.log(JSON.stringify(Object.keys(console)) + JSON.stringify(Object.keys(performance)));
  )"),
            "");
  for (std::string_view want : {
           "[backend] aMOpbGxvIPCfmIA=\n",
           "[backend] true\n",
           "[backend] undefined\n",
           "[backend] true\n",
           "[backend] MTI=\n",
           "[backend] first\n",
           "[backend] undefined\n",
           "[backend] backend\n",
           "[backend] function\n",
           "[backend] true\n",
           "[backend] [\"log\"][\"now\"]\n",
       }) {
    EXPECT_EQ(h.Line(), want);
  }
}

// Whatever the script prints stays one line with its prefix: no forged
// event line, no terminal escape sequence.
TEST(ScriptHost, ConsoleLinesKeepTheirPrefix) {
  Host h;
  ASSERT_EQ(h.SetUp(R"(
    console.log('a\n{"event_id":"ev_1","type":"finalize"}');
    console.log('\x1b[2J\x1b]0;owned\x07\r');
    console.log('\u009b31m \u00e9 \t');
  )"),
            "");
  EXPECT_EQ(h.Line(), "[backend] a\\n{\"event_id\":\"ev_1\",\"type\":\"finalize\"}\n");
  EXPECT_EQ(h.Line(), "[backend] \\x1b[2J\\x1b]0;owned\\x07\\r\n");
  EXPECT_EQ(h.Line(), "[backend] \\u009b31m \xc3\xa9 \\t\n");
}

TEST(ScriptHost, EnvAndPrefixAreParameters) {
  Host h("browser", "[browser] ");
  ASSERT_EQ(h.SetUp("console.log(kestrova.env)"), "");
  EXPECT_EQ(h.Line(), "[browser] browser\n");
}

TEST(ScriptHost, SetUpReportsScriptErrors) {
  Host h;
  EXPECT_EQ(h.SetUp("var x = ;"),
            "run kernel script: SyntaxError: expected expression, got ';' (line 1, column 8)");
  Host h2;
  EXPECT_EQ(h2.SetUp("throw new Error('top')"),
            "run kernel script: Error: top (line 1, column 7)");
  Host h3;
  h3.loop->Stop();
  h3.loop->Done().Wait();
  EXPECT_EQ(h3.SetUp(""), "event loop terminated unexpectedly");
}

TEST(ScriptHost, OpArgumentErrorsAreReturned) {
  Host h;
  ASSERT_EQ(h.SetUp(R"(
    const f = () => {};
    console.log(kestrova.__op(1, f, '{}'));
    console.log(kestrova.__op(f, null, '{}'));
    console.log(kestrova.__op(f, f, 5));
    console.log(kestrova.__op(f, f, {}));
  )"),
            "");
  EXPECT_EQ(h.Line(), "[backend] bad op: resolve argument is not a function\n");
  EXPECT_EQ(h.Line(), "[backend] bad op: reject argument is not a function\n");
  EXPECT_EQ(h.Line(), "[backend] bad op: cannot export data argument: cannot convert number to bytes\n");
  EXPECT_EQ(h.Line(), "[backend] bad op: cannot export data argument: cannot convert object to bytes\n");
}

TEST(ScriptHost, OpRunsInstructions) {
  Host h;
  ASSERT_EQ(h.SetUp(R"(
    const run = (ins, extra) => new Promise((resolve, reject) => {
      kestrova.__op(resolve, reject, JSON.stringify(ins), extra);
    });
    (async () => {
      console.log('set ' + await run({op: 'SET', args: {key: 'k', value: {a: '\u00e9'}}}));
      console.log('get ' + await run({op: 'GET', args: {key: 'k'}}));
      console.log('empty ' + JSON.stringify(await run({op: 'SET', args: {key: 'e'}}).then(
          () => run({op: 'GET', args: {key: 'e'}}))));
      try {
        await run({op: 'SUBSCRIBE', args: {topic: 't'}});
      } catch (e) {
        console.log('rejected ' + e);
      }
      try {
        await run({op: 'nope', args: {}});
      } catch (e) {
        console.log('rejected ' + e);
      }
      const owner = {name: 'owner'};
      owner.op = kestrova.__op;
      const id = await new Promise((resolve, reject) => {
        owner.op(resolve, reject, JSON.stringify({op: 'SUBSCRIBE', args: {topic: 't'}}),
                 function (msg) { console.log('message ' + msg + ' this=' + this.name); });
      });
      console.log('subscribed ' + id.startsWith('"sub_'));
    })();
  )"),
            "");
  EXPECT_EQ(h.Line(), "[backend] set null\n");
  EXPECT_EQ(h.Line(), "[backend] get {\"a\":\"\u00e9\"}\n");
  EXPECT_EQ(h.Line(), "[backend] empty \"\"\n");
  EXPECT_EQ(h.Line(), "[backend] rejected run op: SUBSCRIBE: missing callback\n");
  EXPECT_EQ(h.Line(), "[backend] rejected run op: unknown op: \"nope\"\n");
  // The acknowledgement and the reply may come in either order.
  std::string a = h.Line(), b = h.Line();
  if (a > b) std::swap(a, b);
  EXPECT_EQ(a, "[backend] message null this=owner\n");
  EXPECT_EQ(b, "[backend] subscribed true\n");
  EXPECT_EQ(*kernel::NewContext("test", *h.vm).PUBLISH("t", R"({"x": 1})"), "1");
  EXPECT_EQ(h.Line(), "[backend] message {\"x\": 1} this=owner\n");
}

}  // namespace
}  // namespace kestrova::bridge
