#include "base/flags/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/io/fd.h"

namespace kestrova::flags {

const Error& ErrHelp() {
  static const Error& e = *new Error(Error::New("flag: help requested"));
  return e;
}
const Error& ErrUndefinedFlag() {
  static const Error& e = *new Error(Error::New("flag provided but not defined"));
  return e;
}
const Error& ErrSyntax() {
  static const Error& e = *new Error(Error::New("invalid syntax"));
  return e;
}
const Error& ErrRange() {
  static const Error& e = *new Error(Error::New("value out of range"));
  return e;
}

namespace {

const Error& errFlagParse() {
  static const Error& e = *new Error(Error::New("parse error"));
  return e;
}

class FdWriter final : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override { return io::WriteAllFd(fd_, data); }

 private:
  int fd_;
};

std::mutex g_exit_mu;
std::function<void(int)>& exitFn() {
  static std::function<void(int)> fn;
  return fn;
}

[[noreturn]] void exitProcess(int status) {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(g_exit_mu);
    fn = exitFn();
  }
  if (fn) fn(status);
  std::exit(status);
}

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view s) override {
    p_->assign(s);
    return {};
  }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view s) override {
    Result<bool> v = ParseBool(s);
    // The flag error shows only the parser's kind of failure.
    if (!v.ok()) return errFlagParse();
    *p_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }

 private:
  bool* p_;
};

class Int64Value final : public Value {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view s) override {
    Result<int64_t> v = ParseInt(s, 0);
    if (!v.ok()) return Is(v.error(), ErrRange()) ? ErrRange() : errFlagParse();
    *p_ = *v;
    return {};
  }
  std::string TypeName() const override { return "int"; }

 private:
  int64_t* p_;
};

// A lone "-" is a positional argument, as is anything without a leading dash.
bool looksLikeFlag(std::string_view s) { return s.size() >= 2 && s[0] == '-'; }

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error numError(std::string_view fn, std::string_view s, const Error& kind) {
  return Wrap(kind, std::string(fn) + ": parsing " + Quote(s));
}

// Trailing text after a usage line break keeps the help column's indent.
std::string indentUsage(const std::string& usage) {
  std::string out;
  for (char c : usage) {
    out.push_back(c);
    if (c == '\n') out += "    \t";
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

io::Writer& Stdout() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}
io::Writer& Stderr() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

Result<int64_t> ParseInt(std::string_view s0, int base) {
  const std::string_view fn = "strconv.ParseInt";
  if (s0.empty()) return numError(fn, s0, ErrSyntax());
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (!s.empty() && s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Error::New(std::string(fn) + ": parsing " + Quote(s0) + ": invalid base " + std::to_string(base));
  }
  if (s.empty() && !(base0 && base == 8)) return numError(fn, s0, ErrSyntax());
  // Magnitude limit: 2^63 for negative numbers, 2^63-1 otherwise.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool underscores = false, range = false;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return numError(fn, s0, ErrSyntax());
    }
    if (d >= base) return numError(fn, s0, ErrSyntax());
    if (range) continue;
    if (n > (limit - d) / base) {
      range = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !underscoreOK(s0)) return numError(fn, s0, ErrSyntax());
  if (range) return numError(fn, s0, ErrRange());
  if (neg) return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return numError("strconv.ParseBool", s, ErrSyntax());
}

void UnquoteUsage(const Flag& f, std::string* name, std::string* usage) {
  *usage = f.usage;
  size_t i = f.usage.find('`');
  if (i != std::string::npos) {
    size_t j = f.usage.find('`', i + 1);
    if (j != std::string::npos) {
      *name = f.usage.substr(i + 1, j - i - 1);
      *usage = f.usage.substr(0, i) + *name + f.usage.substr(j + 1);
      return;
    }
  }
  *name = f.value->TypeName();
}

FlagSet::FlagSet(std::string name, ErrorHandling handling, io::Writer* output)
    : name_(std::move(name)), handling_(handling), output_(output) {}

io::Writer& FlagSet::Output() const { return output_ ? *output_ : Stderr(); }

void FlagSet::define(std::unique_ptr<Value> owned, Value* value, std::string name, std::string usage) {
  if (formal_.count(name)) {
    std::string msg = name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  if (owned) owned_.push_back(std::move(owned));
  Flag f{name, std::move(usage), value, value->String()};
  formal_.emplace(std::move(name), std::move(f));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  auto v = std::make_unique<StringValue>(p);
  Value* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  auto v = std::make_unique<BoolValue>(p);
  Value* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  auto v = std::make_unique<Int64Value>(p);
  Value* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::Var(Value* value, std::string name, std::string usage) {
  define(nullptr, value, std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  std::string b = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  VisitAll([&](const Flag& f) {
    std::string line = "  -" + f.name;
    std::string vname, usage;
    UnquoteUsage(f, &vname, &usage);
    if (!vname.empty()) line += " " + vname;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += indentUsage(usage);
    bool zero = f.def_value.empty() || f.def_value == "0" || f.def_value == "false";
    if (!zero) {
      line += f.value->TypeName() == "string" ? " (default " + Quote(f.def_value) + ")"
                                              : " (default " + f.def_value + ")";
    }
    b += line + "\n";
  });
  (void)Output().Write(b);
}

void FlagSet::SetExitForTest(std::function<void(int)> fn) {
  std::lock_guard lk(g_exit_mu);
  exitFn() = std::move(fn);
}

Error FlagSet::failf(std::string msg, const Error& is) {
  (void)Output().Write(msg + "\n");
  Usage();
  return is ? Error::New(std::move(msg), is) : Error::New(std::move(msg));
}

int FlagSet::parseOne(Error* err) {
  if (args_.empty()) return 0;
  const std::string s = args_.front();
  if (!looksLikeFlag(s)) return 0;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return 0;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = failf("bad flag syntax: " + s);
    return -1;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      *err = ErrHelp();
      return -1;
    }
    *err = failf("flag provided but not defined: -" + name, ErrUndefinedFlag());
    return -1;
  }
  Flag& flag = it->second;
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Error e = flag.value->Set(value)) {
        *err = failf("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.message());
        return -1;
      }
    } else if (Error e = flag.value->Set("true")) {
      *err = failf("invalid boolean flag " + name + ": " + e.message());
      return -1;
    }
    return 1;
  }
  if (!has_value && !args_.empty()) {
    has_value = true;
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!has_value) {
    *err = failf("flag needs an argument: -" + name);
    return -1;
  }
  if (Error e = flag.value->Set(value)) {
    *err = failf("invalid value " + Quote(value) + " for flag -" + name + ": " + e.message());
    return -1;
  }
  return 1;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  std::vector<std::string> positional;  // met before the flags ended (interspersed only)
  for (;;) {
    if (interspersed_ && !args_.empty() && !looksLikeFlag(args_.front())) {
      positional.push_back(std::move(args_.front()));
      args_.erase(args_.begin());
      continue;
    }
    Error err;
    int r = parseOne(&err);
    if (r > 0) continue;
    if (r == 0) {
      args_.insert(args_.begin(), std::make_move_iterator(positional.begin()),
                   std::make_move_iterator(positional.end()));
      return {};
    }
    if (handling_ == ErrorHandling::kExit) exitProcess(err.same(ErrHelp()) ? 0 : 2);
    return err;
  }
}

std::string AlignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], runeCount(row[i]) + 2);
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] - runeCount(row[i]), ' ');
    }
    out += "\n";
  }
  return out;
}

std::string StandardUsage(const Command& c) {
  std::string b;
  if (!c.short_help.empty()) b += "DESCRIPTION\n  " + c.short_help + "\n\n";
  b += "USAGE\n  " + (c.short_usage.empty() ? c.name : c.short_usage) + "\n\n";
  if (!c.subcommands.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& sub : c.subcommands) rows.push_back({"  " + sub->name, sub->short_help});
    b += "SUBCOMMANDS\n" + AlignColumns(rows) + "\n";
  }
  if (c.flag_set && c.flag_set->NumFlags() > 0) {
    std::vector<std::vector<std::string>> rows;
    c.flag_set->VisitAll([&](const Flag& f) {
      std::string name, usage;
      UnquoteUsage(f, &name, &usage);
      std::string def = f.def_value;
      if (def.empty()) def = name;
      if (def.empty()) def = "...";
      rows.push_back({"  -" + f.name + (f.value->IsBoolFlag() ? "=" : " ") + def, usage});
    });
    b += "FLAGS\n" + AlignColumns(rows) + "\n";
  }
  const char* ws = " \t\n\v\f\r";
  size_t start = b.find_first_not_of(ws);
  if (start == std::string::npos) return "\n";
  size_t end = b.find_last_not_of(ws);
  return b.substr(start, end - start + 1) + "\n";
}

Command::Exec PrintUsageExec(const Command* node, io::Writer* out) {
  return [node, out](const Context&, const std::vector<std::string>&) {
    return (out ? *out : Stdout()).Write(node->UsageText() + "\n");
  };
}

std::unique_ptr<Command> NewHelpCommand(const Command* parent, std::string short_usage, io::Writer* out) {
  auto help = std::make_unique<Command>("help", std::move(short_usage), "show help");
  help->exec = PrintUsageExec(parent, out);
  return help;
}

std::string Command::UsageText() const { return usage_func ? usage_func(*this) : StandardUsage(*this); }

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y)) continue;
    return false;
  }
  return true;
}
}  // namespace

Error Command::Parse(const std::vector<std::string>& args) {
  if (selected_) return {};
  if (!flag_set) flag_set = std::make_unique<FlagSet>(name, ErrorHandling::kExit);
  flag_set->SetUsage([this] { (void)flag_set->Output().Write(UsageText() + "\n"); });
  if (Error err = flag_set->Parse(args)) return err;
  args_ = flag_set->Args();
  if (!args_.empty()) {
    for (auto& sub : subcommands) {
      if (equalFold(args_[0], sub->name)) {
        selected_ = sub.get();
        return sub->Parse(std::vector<std::string>(args_.begin() + 1, args_.end()));
      }
    }
  }
  selected_ = this;
  if (!exec) return Error::New("terminal command (" + name + ") doesn't define an Exec function");
  return {};
}

Error Command::Run(const Context& ctx) {
  if (!selected_) return Error::New("command tree is unparsed, can't run");
  if (selected_ != this) return selected_->Run(ctx);
  if (!exec) return Error::New("terminal command (" + name + ") doesn't define an Exec function");
  return exec(ctx, args_);
}

}  // namespace kestrova::flags
