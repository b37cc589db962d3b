#include "browserside/url.h"

#include <algorithm>
#include <cctype>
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
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h;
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
