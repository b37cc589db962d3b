#include "base/http/url.h"

#include <cctype>

namespace kestrova::http {
namespace {

Error parseError(std::string_view raw, std::string_view why) {
  return Error::New("parse " + Quote(raw) + ": " + std::string(why));
}

// A scheme is a letter followed by letters, digits, "+", "-" or ".". Returns
// the length of "scheme:" minus the colon, or 0 when `s` has none.
size_t schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i;
    return 0;
  }
  return 0;
}

bool validHost(std::string_view h) {
  if (h.empty()) return true;
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    h = rest;
    if (h.empty()) return true;
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) {
    for (char c : h.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  for (unsigned char c : h) {
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

Result<URL> parse(std::string_view raw, bool via_request) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return parseError(raw, "net/url: invalid control character in URL");
  }
  if (via_request && raw.empty()) return parseError(raw, "empty url");
  URL u;
  std::string_view rest = raw;
  if (via_request && rest == "*") {
    u.path = "*";
    return u;
  }
  if (!via_request) {
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      u.fragment = rest.substr(hash + 1);
      rest = rest.substr(0, hash);
    }
  }
  if (size_t n = schemeLength(rest)) {
    u.scheme = std::string(rest.substr(0, n));
    for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(n + 1);
  } else if (!rest.empty() && rest.front() == ':') {
    return parseError(raw, "missing protocol scheme");
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = rest.substr(q + 1);
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (via_request && u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    return parseError(raw, "invalid URI for request");
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || !via_request)) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
    if (!validHost(authority)) return parseError(raw, "invalid host " + Quote(authority));
    u.host = authority;
  } else if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    // "mailto:x" style opaque URLs are not HTTP targets.
    return parseError(raw, "invalid URI for request");
  }
  u.path = rest;
  return u;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) { return parse(raw, false); }
Result<URL> ParseRequestURI(std::string_view raw) { return parse(raw, true); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  if (!path.empty() && path.front() != '/' && !host.empty()) out += "/";
  out += path;
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string URL::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

}  // namespace kestrova::http
