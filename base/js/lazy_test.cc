#include "base/js/lazy.h"

#include <gtest/gtest.h>
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include "base/js/engine.h"
#include "base/js/loop.h"
#include "base/sync/sync.h"

namespace kestrova::js {
namespace {

using namespace std::chrono_literals;

// The array's text as the host joins it, and each element's span.
std::shared_ptr<const ArrayText> arrayOf(const std::vector<std::string>& elements) {
  auto a = std::make_shared<ArrayText>();
  std::string text = "[";
  for (const std::string& e : elements) {
    if (text.size() > 1) text += ',';
    a->spans.emplace_back(text.size(), e.size());
    text += e;
  }
  text += ']';
  a->text = std::make_shared<const std::string>(std::move(text));
  return a;
}

// Elements with what could trip a reader that finds members by their text:
// markup characters inside strings, escapes, index-like and special keys,
// a key given twice, nesting, white space, and elements that are not
// objects.
const std::vector<std::string> kElements = {
    R"({"exchange_id":"ex_1","manifest":{"method":"GET","url":"https://a.test/x?y=\"}],\\"},)"
    R"("response":{"status":200,"headers":[["A","b"]],"body":"\\\\"},"n":-1.5e3,"t":true,"z":null})",
    R"({"10":1,"2":2,"a":3,"1":4,"__proto__":{"p":1},"":"empty","\u0041":"A","q\"k":"quote","b\\k":"slash"})",
    R"({"a":1,"a":{"x":2},"b":[1,{"c":"]"}],"s":"\u2028\u0000\ud83d\ude00"})",
    R"({})",
    R"({ "w" : [ 1 , { "x" : "}" } ] , "v" : "y" })",
    R"(42)",
    R"("str")",
    R"([1,{"a":2}])",
    R"(null)",
    R"({"deep":{"a":{"b":{"c":[{"d":"}"}]}}}})",
};

// What a script can observe of the parsed array, one probe each: every
// probe runs on an array parsed lazily and on one the engine parsed, and
// both must see the same.
const std::vector<std::string> kProbes = {
    "return JSON.stringify(a);",
    "return a.map(e => e === null || typeof e !== 'object' ? typeof e : Object.keys(e).join()).join('|');",
    "return a.map(e => JSON.stringify(Object.getOwnPropertyDescriptors(Object(e)))).join('|');",
    "const e = a[0]; e.consumed = true; delete e.manifest; e.manifest = 2; return JSON.stringify(e) + Object.keys(e);",
    "let r = []; for (const k in a[1]) r.push(k); for (const k in a[0]) r.push(k); return r.join();",
    "const e = a[0]; return ['manifest' in e, 'nope' in e, e.hasOwnProperty('t'), e.nope, typeof e, Array.isArray(a),"
    " a.length, Object.prototype.toString.call(e), e instanceof Object, Object.getPrototypeOf(e) === Object.prototype,"
    " Object.isExtensible(e), Object.isFrozen(e)].join();",
    "'use strict'; const e = a[0]; Object.freeze(e); let t; try { e.t = 5; t = 'no throw'; } catch (err) { t = err.name; }"
    " return [t, Object.isFrozen(e), JSON.stringify(e)].join();",
    "const e = a[0]; Object.defineProperty(e, 'manifest', {enumerable: false});"
    " return JSON.stringify(e) + JSON.stringify(Object.getOwnPropertyDescriptor(e, 'manifest'));",
    "return JSON.stringify({...a[1]}) + JSON.stringify(Object.entries(a[2])) + JSON.stringify(Object.assign({}, a[0]));",
    "return JSON.stringify(Object.create(a[0]).manifest) + Object.create(a[0]).hasOwnProperty('manifest');",
    "return [a[0].manifest === a[0].manifest, a[1]['__proto__'].p, Object.getPrototypeOf(a[1]) === Object.prototype,"
    " a[2].a.x, a[1][''], a[1].A, a[1]['q\"k'], a[1]['b\\\\k'], a[2].s, a[4].w[1].x].join();",
    "Object.setPrototypeOf(a[0], null); return [Object.getPrototypeOf(a[0]), Object.keys(a[0]).join(), JSON.stringify(a[0])].join();",
    "return [Reflect.ownKeys(a[1]).join(), Object.getOwnPropertySymbols(a[0]).length].join();",
    "Object.preventExtensions(a[0]); a[0].added = 1; return [Object.keys(a[0]).join(), a[0].added, JSON.stringify(a[0])].join();",
    "const s = Symbol('x'); a[0][s] = 1; return [a[0][s], Reflect.ownKeys(a[0]).length, JSON.stringify(a[0])].join();",
    "delete a[0].t; return ['t' in a[0], Object.keys(a[0]).join(), JSON.stringify(a[0])].join();",
    "return JSON.stringify(a, (k, v) => typeof v === 'number' ? v + 1 : v);",
    "return JSON.stringify(a.slice(1, 3)) + JSON.stringify(a.concat([1])) + a.indexOf(a[3]) + [...a].length;",
    "a.reverse(); a.sort((x, y) => typeof x < typeof y ? -1 : 1); return JSON.stringify(a);",
    "a[0].manifest.method = 'PUT'; return JSON.stringify(a[0].manifest) + a[0].manifest.method;",
};

// A loop with a LazyArrays installed; the arrays outlive the loop.
struct Fixture {
  LazyArrays lazy;
  std::unique_ptr<EventLoop> loop;

  Fixture() {
    Result<std::unique_ptr<EventLoop>> l = EventLoop::Start();
    EXPECT_TRUE(l.ok());
    loop = std::move(*l);
    EXPECT_EQ(Run([this](JSContext* cx) -> std::string {
                Error e = lazy.Install(cx);
                return e ? e.message() : "";
              }),
              "");
  }
  ~Fixture() { loop.reset(); }

  template <class Fn>
  std::string Run(Fn fn) {
    auto result = std::make_shared<sync::Queue<std::string>>(1);
    if (!loop->Post([fn, result](JSContext* cx) { result->TryPush(fn(cx)); })) return "<not posted>";
    return result->PopFor(10s).value_or("<timeout>");
  }

  // Hands `a` to the script as the global `handed`, then runs `script`
  // and returns the value of its last expression as text.
  std::string Hand(std::shared_ptr<const ArrayText> a, const std::string& script) {
    return Run([this, a, script](JSContext* cx) -> std::string {
      JS::RootedValue s(cx, JS::StringValue(lazy.NewString(cx, a)));
      JS::RootedObject g(cx, Global(cx));
      if (!JS_DefineProperty(cx, g, "handed", s, 0)) return "define";
      JS::CompileOptions opts(cx);
      JS::SourceText<mozilla::Utf8Unit> src;
      if (!src.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed)) return "source";
      JS::RootedValue out(cx);
      if (!JS::Evaluate(cx, opts, src, &out)) return "error: " + TakeException(cx).message();
      Result<std::string> text = ToUTF8(cx, out);
      return text.ok() ? *text : text.error().message();
    });
  }
};

TEST(LazyArrays, ScriptsSeeWhatTheEngineWouldGive) {
  Fixture f;
  auto a = arrayOf(kElements);
  for (const std::string& probe : kProbes) {
    SCOPED_TRACE(probe);
    std::string script = "(function () { const probe = (a) => { " + probe +
                         " }; return probe(JSON.parse(handed)) + '\\n--\\n' + probe(JSON.parse(' ' + handed)); })()";
    std::string both = f.Hand(a, script);
    EXPECT_EQ(f.lazy.Untaken(), 0u) << "the handed string was not parsed lazily";
    size_t cut = both.find("\n--\n");
    ASSERT_NE(cut, std::string::npos) << both;
    EXPECT_EQ(both.substr(0, cut), both.substr(cut + 4));
  }
}

// Only the handed string itself, without a reviver, is read lazily; every
// other call is the engine's, with its results and its errors.
TEST(LazyArrays, OtherCallsAreTheEngines) {
  Fixture f;
  auto a = arrayOf(kElements);
  const std::string expected = f.Hand(a, "JSON.stringify(JSON.parse(' ' + handed))");
  struct Case {
    std::string script, want;
    size_t left;  // whether the handed string is left untaken
  };
  const std::vector<Case> cases = {
      {"JSON.stringify(JSON.parse(handed, (k, v) => v))", expected, 1},
      {"JSON.stringify(JSON.parse(handed, 5))", expected, 0},
      {"JSON.parse(handed); JSON.stringify(JSON.parse(handed))", expected, 0},
      {"const x = JSON.parse(handed), y = JSON.parse(handed); String(x !== y && x[0] !== y[0])", "true", 0},
      {"try { JSON.parse('{'); } catch (e) { e.name + ': ' + e.message }",
       "SyntaxError: JSON.parse: end of data while reading object contents at line 1 column 2 of the JSON data", 1},
      {"[JSON.parse.name, JSON.parse.length, Object.keys(JSON).length, String(JSON.parse('[1]'))].join()", "parse,2,0,1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const size_t before = f.lazy.Untaken();
    EXPECT_EQ(f.Hand(a, c.script), c.want);
    EXPECT_EQ(f.lazy.Untaken(), before + c.left);
  }
}

// A text that is not ASCII is handed as a plain string and parsed whole.
TEST(LazyArrays, TextsBeyondASCIIAreParsedWhole) {
  Fixture f;
  auto a = arrayOf({R"({"k":"café café"})", R"({"é":"é"})"});
  EXPECT_EQ(f.Hand(a, "JSON.stringify(JSON.parse(handed))"), R"([{"k":"café café"},{"é":"é"}])");
  EXPECT_EQ(f.lazy.Untaken(), 0u);
}

}  // namespace
}  // namespace kestrova::js
