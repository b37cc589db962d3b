#include "browserside/url.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <unordered_set>
#include <vector>

namespace kestrova::browserside {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 1;  // path begins with "/"
  bool trailing = false;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string seg(path.substr(pos, next - pos));
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    pos = next + 1;
  }
  std::string res;
  for (const auto& s : out) res += "/" + s;
  if (trailing || res.empty()) res += "/";
  return res;
}

std::string normalizePath(std::string_view pathq) {
  size_t q = pathq.find('?');
  std::string_view p = pathq.substr(0, q);
  std::string out = removeDotSegments(p.empty() ? std::string_view("/") : p);
  if (q != std::string_view::npos) out += pathq.substr(q);
  return out;
}

}  // namespace

std::string Url::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty() && port != defaultPort(scheme)) h += ":" + port;
  return h;
}

std::string Url::Origin() const { return scheme + "://" + HostPort(); }

std::string Url::Site() const {
  std::string s = scheme == "ws" ? "http" : scheme == "wss" ? "https" : scheme;
  if (host.find(':') != std::string::npos) return s + "://[" + host + "]";
  std::string domain = RegistrableDomain(host);
  return s + "://" + (domain.empty() ? host : domain);
}

namespace {

constexpr const char* kPublicSuffixList = "/usr/share/publicsuffix/public_suffix_list.dat";

// The list's rules by kind; each set holds the rule without its "*." or "!".
struct SuffixRules {
  std::unordered_set<std::string> exact, wildcard, exception;
  bool loaded = false;
};

const SuffixRules& suffixRules() {
  static const SuffixRules rules = [] {
    SuffixRules r;
    std::ifstream in(kPublicSuffixList);
    std::string line;
    while (std::getline(in, line)) {
      line = trim(line.substr(0, line.find_first_of(" \t")));
      if (line.empty() || line.rfind("//", 0) == 0) continue;
      r.loaded = true;
      if (line[0] == '!') {
        r.exception.insert(line.substr(1));
      } else if (line.rfind("*.", 0) == 0) {
        r.wildcard.insert(line.substr(2));
      } else {
        r.exact.insert(line);
      }
    }
    return r;
  }();
  return rules;
}

bool isIPv4(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isdigit(c) || c == '.';
  });
}

}  // namespace

std::string RegistrableDomain(std::string_view host) {
  if (host.empty() || isIPv4(host) || host.find(':') != std::string_view::npos) return "";
  if (host.back() == '.') host.remove_suffix(1);
  const SuffixRules& rules = suffixRules();
  if (!rules.loaded) return std::string(host);
  // Walk the host's suffixes from the longest; the first rule that matches
  // is the longest one, which is the one that counts.
  size_t suffix_start = std::string_view::npos;  // where the public suffix begins
  for (size_t pos = 0;;) {
    std::string_view rest = host.substr(pos);
    size_t dot = rest.find('.');
    std::string_view parent = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
    if (rules.exception.count(std::string(rest))) {
      suffix_start = dot == std::string_view::npos ? host.size() : pos + dot + 1;
      break;
    }
    if (rules.exact.count(std::string(rest)) ||
        (!parent.empty() && rules.wildcard.count(std::string(parent)))) {
      suffix_start = pos;
      break;
    }
    if (dot == std::string_view::npos) {
      suffix_start = pos;  // the implicit rule "*": the last label
      break;
    }
    pos += dot + 1;
  }
  if (suffix_start == 0 || suffix_start >= host.size()) return "";
  // One more label to the left of the suffix.
  size_t label = host.rfind('.', suffix_start - 2);
  return std::string(host.substr(label == std::string_view::npos ? 0 : label + 1));
}

Result<Url> ParseUrl(std::string_view raw_in) {
  std::string raw = trim(raw_in);
  auto fail = [&](std::string_view why) {
    return Error::New("parse url " + Quote(raw) + ": " + std::string(why));
  };
  size_t colon = raw.find("://");
  if (colon == std::string::npos) return fail("missing scheme");
  Url u;
  u.scheme = lower(std::string_view(raw).substr(0, colon));
  if (defaultPort(u.scheme).empty()) return fail("unsupported scheme");
  std::string rest = raw.substr(colon + 3);
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  size_t end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  std::string pathq = end == std::string::npos ? "/" : rest.substr(end);
  if (!pathq.empty() && pathq[0] == '?') pathq = "/" + pathq;
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return fail("missing host");
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return fail("unclosed IPv6 literal");
    u.host = lower(std::string_view(authority).substr(1, close - 1));
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("bad authority");
      u.port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    u.host = lower(std::string_view(authority).substr(0, c));
    if (c != std::string::npos) u.port = authority.substr(c + 1);
  }
  if (u.host.empty()) return fail("missing host");
  if (!std::all_of(u.port.begin(), u.port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return fail("invalid port");
  }
  u.path = normalizePath(pathq);
  return u;
}

Result<Url> ResolveUrl(const Url& base, std::string_view ref_in) {
  std::string ref = trim(ref_in);
  if (size_t hash = ref.find('#'); hash != std::string::npos) ref.resize(hash);
  if (ref.empty()) return Error::New("resolve url: empty or fragment-only reference");
  // A scheme: letters, digits, "+", "-", "." before a ":" that comes before any "/?".
  size_t colon = ref.find(':');
  size_t delim = ref.find_first_of("/?");
  if (colon != std::string::npos && (delim == std::string::npos || colon < delim) && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(ref[0]))) {
    return ParseUrl(ref);
  }
  if (ref.rfind("//", 0) == 0) return ParseUrl(base.scheme + ":" + ref);
  Url u = base;
  if (ref[0] == '/') {
    u.path = normalizePath(ref);
  } else if (ref[0] == '?') {
    u.path = base.PathOnly() + ref;
  } else {
    std::string dir = base.PathOnly();
    dir.resize(dir.rfind('/') + 1);
    u.path = normalizePath(dir + ref);
  }
  return u;
}

}  // namespace kestrova::browserside
