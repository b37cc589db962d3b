#include "base/flags/flags.h"

#include <gtest/gtest.h>

namespace kestrova::flags {
namespace {

struct Vals {
  std::string s;
  bool b = false;
  int64_t n = 0;
};

std::unique_ptr<FlagSet> newSet(Vals& v, io::Writer* out, ErrorHandling eh = ErrorHandling::kContinue) {
  auto fs = std::make_unique<FlagSet>("t", eh, out);
  fs->StringVar(&v.s, "s", "", "a `path` to read");
  fs->BoolVar(&v.b, "b", false, "a switch");
  fs->Int64Var(&v.n, "n", 60, "a number");
  return fs;
}

TEST(FlagSet, Syntax) {
  struct {
    std::vector<std::string> args;
    std::string s;
    bool b;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", false, 60, {}},
      {{"-s", "x"}, "x", false, 60, {}},
      {{"--s", "x"}, "x", false, 60, {}},
      {{"-s=x=y"}, "x=y", false, 60, {}},
      {{"--s="}, "", false, 60, {}},
      {{"-s", "-b"}, "-b", false, 60, {}},  // a value may begin with a dash
      {{"-b"}, "", true, 60, {}},
      {{"-b=false"}, "", false, 60, {}},
      {{"-b", "false"}, "", true, 60, {"false"}},  // a bool never takes the next argument
      {{"-n", "0x10"}, "", false, 16, {}},
      {{"-n=-1_000"}, "", false, -1000, {}},
      {{"-n", "010"}, "", false, 8, {}},
      {{"a", "-b"}, "", false, 60, {"a", "-b"}},  // stops at the first non-flag
      {{"-b", "--", "-s", "x"}, "", true, 60, {"-s", "x"}},
      {{"-", "x"}, "", false, 60, {"-", "x"}},  // a lone dash is positional
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Vals v;
    io::StringWriter out;
    auto fs = newSet(v, &out);
    ASSERT_TRUE(fs->Parse(c.args).ok()) << out.str();
    EXPECT_EQ(v.s, c.s);
    EXPECT_EQ(v.b, c.b);
    EXPECT_EQ(v.n, c.n);
    EXPECT_EQ(fs->Args(), c.rest);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(FlagSet, Interspersed) {
  struct {
    std::vector<std::string> args;
    std::string s;
    bool b;
    std::vector<std::string> rest;
  } cases[] = {
      {{"id", "-s", "x"}, "x", false, {"id"}},
      {{"id", "-b", "more", "-s=y"}, "y", true, {"id", "more"}},
      {{"-b", "id"}, "", true, {"id"}},
      {{"id", "--", "-s", "x"}, "", false, {"id", "-s", "x"}},  // "--" still ends the flags
      {{"a", "-", "b"}, "", false, {"a", "-", "b"}},
      {{"-s", "id", "next"}, "id", false, {"next"}},  // a value is never taken for a positional
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Vals v;
    io::StringWriter out;
    auto fs = newSet(v, &out);
    fs->SetInterspersed(true);
    ASSERT_TRUE(fs->Parse(c.args).ok()) << out.str();
    EXPECT_EQ(v.s, c.s);
    EXPECT_EQ(v.b, c.b);
    EXPECT_EQ(fs->Args(), c.rest);
  }
  // Errors after a positional argument are still errors.
  Vals v;
  io::StringWriter out;
  auto fs = newSet(v, &out);
  fs->SetInterspersed(true);
  EXPECT_EQ(fs->Parse({"id", "-x"}).message(), "flag provided but not defined: -x");
}

TEST(FlagSet, Errors) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--what=1"}, "flag provided but not defined: -what"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Vals v;
    io::StringWriter out;
    auto fs = newSet(v, &out);
    fs->SetUsage([&] { (void)out.Write("USAGE\n"); });
    Error err = fs->Parse(c.args);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(out.str(), c.err + "\nUSAGE\n");
  }
}

TEST(FlagSet, HelpRequest) {
  for (std::string arg : {"-h", "--help", "-help", "-h=1"}) {
    SCOPED_TRACE(arg);
    Vals v;
    io::StringWriter out;
    auto fs = newSet(v, &out);
    fs->SetUsage([&] { (void)out.Write("USAGE\n"); });
    Error err = fs->Parse({arg});
    EXPECT_TRUE(Is(err, ErrHelp()));
    EXPECT_EQ(out.str(), "USAGE\n");
  }
  // A set that defines -h itself takes it as a flag.
  bool h = false;
  FlagSet fs("t", ErrorHandling::kContinue);
  fs.BoolVar(&h, "h", false, "hosts");
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(h);
}

struct ExitCalled {
  int status;
};

TEST(FlagSet, ExitPolicyEndsTheProcess) {
  FlagSet::SetExitForTest([](int status) { throw ExitCalled{status}; });
  struct {
    std::string arg;
    int status;
  } cases[] = {{"-h", 0}, {"-x", 2}, {"-s", 2}, {"-n=z", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Vals v;
    io::StringWriter out;
    auto fs = newSet(v, &out, ErrorHandling::kExit);
    int status = -1;
    try {
      (void)fs->Parse({c.arg});
    } catch (const ExitCalled& e) {
      status = e.status;
    }
    EXPECT_EQ(status, c.status);
  }
  FlagSet::SetExitForTest(nullptr);
}

TEST(ParseNumbers, GoTexts) {
  struct {
    std::string in;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0", 0, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"0x_1f", 31, ""},
      {"_1", 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"0x", 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"+", 0, "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<int64_t> r = ParseInt(c.in, 0);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Base 10 rejects prefixes and underscores.
  EXPECT_EQ(ParseInt("0x1", 10).error().message(), "strconv.ParseInt: parsing \"0x1\": invalid syntax");
  EXPECT_EQ(ParseInt("1_0", 10).error().message(), "strconv.ParseInt: parsing \"1_0\": invalid syntax");
  EXPECT_EQ(*ParseInt("-12", 10), -12);
  EXPECT_EQ(*ParseInt("010", 10), 10);
}

// A repeatable flag as a custom value.
class ListValue final : public Value {
 public:
  std::string String() const override {
    std::string s;
    for (const auto& v : vals) s += (s.empty() ? "" : ",") + v;
    return s;
  }
  Error Set(std::string_view s) override {
    if (s == "bad") return Error::New("no bad values");
    vals.emplace_back(s);
    return {};
  }
  std::vector<std::string> vals;
};

Command* addLeaf(Command& parent, std::string name, std::string short_help, std::string* ran) {
  auto c = std::make_unique<Command>(name, "", short_help);
  c->exec = [ran, name](const Context&, const std::vector<std::string>& args) {
    *ran = name;
    for (const auto& a : args) *ran += " " + a;
    return Error();
  };
  parent.subcommands.push_back(std::move(c));
  return parent.subcommands.back().get();
}

TEST(Command, SelectsSubcommandIgnoringCase) {
  struct {
    std::vector<std::string> args;
    std::string ran;
  } cases[] = {
      {{}, "root"},
      {{"list", "a"}, "list a"},
      {{"LIST", "a"}, "list a"},
      {{"Get-Item"}, "get-item"},
      {{"nope", "list"}, "root nope list"},
      {{"--", "list"}, "list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string ran;
    Command root("root", "", "");
    root.flag_set = std::make_unique<FlagSet>("root", ErrorHandling::kContinue);
    root.exec = [&](const Context&, const std::vector<std::string>& args) {
      ran = "root";
      for (const auto& a : args) ran += " " + a;
      return Error();
    };
    addLeaf(root, "list", "list things", &ran);
    addLeaf(root, "get-item", "get a thing", &ran);
    ASSERT_TRUE(root.Parse(c.args).ok());
    Context ctx;
    ASSERT_TRUE(root.Run(ctx).ok());
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(Command, HelpPrintsUsageToFlagSetOutput) {
  io::StringWriter out;
  std::string ran;
  Command root("tool", "tool <subcommand>", "");
  root.flag_set = std::make_unique<FlagSet>("tool", ErrorHandling::kContinue, &out);
  Command* leaf = addLeaf(root, "list", "list things", &ran);
  leaf->flag_set = std::make_unique<FlagSet>("list", ErrorHandling::kContinue, &out);
  leaf->usage_func = [](const Command&) { return std::string("custom usage\n"); };
  Error err = root.Parse({"list", "-h"});
  EXPECT_TRUE(Is(err, ErrHelp()));
  EXPECT_EQ(out.str(), "custom usage\n\n");
}

TEST(Command, StandardUsage) {
  Command c("list", "tool list [flags]", "list things");
  c.flag_set = std::make_unique<FlagSet>("list", ErrorHandling::kContinue);
  std::string status, project, to;
  bool headless = false;
  int64_t limit = 0;
  ListValue keys;
  c.flag_set->StringVar(&status, "status", "active", "status filter (active, deleted, all)");
  c.flag_set->Int64Var(&limit, "limit", 20, "max results");
  c.flag_set->BoolVar(&headless, "headless", false, "headless mode");
  c.flag_set->StringVar(&project, "project", "", "project ID");
  c.flag_set->StringVar(&to, "to", "", "output `file` path");
  c.flag_set->Var(&keys, "key", "key to press (repeatable)");
  std::string ran;
  addLeaf(c, "a", "first", &ran);
  addLeaf(c, "longer-name", "", &ran);
  EXPECT_EQ(StandardUsage(c),
            "DESCRIPTION\n"
            "  list things\n"
            "\n"
            "USAGE\n"
            "  tool list [flags]\n"
            "\n"
            "SUBCOMMANDS\n"
            "  a            first\n"
            "  longer-name  \n"
            "\n"
            "FLAGS\n"
            "  -headless=false  headless mode\n"
            "  -key value       key to press (repeatable)\n"
            "  -limit 20        max results\n"
            "  -project string  project ID\n"
            "  -status active   status filter (active, deleted, all)\n"
            "  -to file         output file path\n");
  // No help, no subcommands, no flags: only the name under USAGE.
  Command bare("bare", "", "");
  bare.flag_set = std::make_unique<FlagSet>("bare", ErrorHandling::kContinue);
  EXPECT_EQ(StandardUsage(bare), "USAGE\n  bare\n");
}

TEST(Command, CustomValueErrors) {
  ListValue keys;
  io::StringWriter out;
  FlagSet fs("t", ErrorHandling::kContinue, &out);
  fs.Var(&keys, "key", "a key");
  ASSERT_TRUE(fs.Parse({"-key", "a,b", "--key=c"}).ok());
  EXPECT_EQ(keys.vals, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(fs.Parse({"-key", "bad"}).message(), "invalid value \"bad\" for flag -key: no bad values");
}

TEST(Command, FlagSetMadeOnParseHasExitPolicy) {
  Command c("mcp", "", "");
  c.exec = [](const Context&, const std::vector<std::string>&) { return Error(); };
  ASSERT_TRUE(c.Parse({}).ok());
  ASSERT_NE(c.flag_set, nullptr);
  EXPECT_EQ(c.flag_set->name(), "mcp");
  EXPECT_EQ(c.flag_set->error_handling(), ErrorHandling::kExit);
  EXPECT_EQ(&c.flag_set->Output(), &Stderr());
}

TEST(AlignColumns, CountsCodePoints) {
  EXPECT_EQ(AlignColumns({{"\xc3\xa9t\xc3\xa9", "x"}, {"a", "y"}}), "\xc3\xa9t\xc3\xa9  x\na    y\n");
}

}  // namespace
}  // namespace kestrova::flags
