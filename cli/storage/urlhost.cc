// Just enough URL parsing to name a recording's site: the host of an
// absolute URL, with the same acceptance rules for the authority as the
// browser-facing URL parsers (bad escapes, bad ports and stray characters
// in the host are errors; opaque URLs such as about:blank have no host).

#include "cli/storage/internal.h"

namespace kestrova::storage {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters allowed unescaped in a host: unreserved, sub-delims, ':' and
// the brackets of IPv6 literals (and quotes/angle brackets, which some
// hosts' zone identifiers carry).
bool hostCharOK(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

Result<std::string> unescapeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Error::New("invalid URL escape " + Quote(bad));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (!hostCharOK(static_cast<unsigned char>(c)))
      return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    out.push_back(c);
  }
  return out;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find_last_of(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return Error::New("invalid port " + Quote(port) + " after host");
  } else if (size_t colon = host.find_last_of(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return Error::New("invalid port " + Quote(port) + " after host");
  }
  return unescapeHost(host);
}

// The host without its port and without IPv6 brackets.
std::string hostname(std::string_view host) {
  size_t colon = host.find_last_of(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    // A colon inside brackets belongs to the address, not to a port.
    if (host.empty() || host[0] != '[' || host.find(']') < colon) host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

Result<std::string> parse(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error::New("net/url: invalid control character in URL");
  std::string_view rest = raw.substr(0, raw.find('#'));
  if (rest == "*") return std::string();

  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) return std::string();  // opaque, as in about:blank
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return Error::New("first path segment in URL cannot contain colon");
    return std::string();
  }
  if (!rest.starts_with("//") || (scheme.empty() && rest.starts_with("///"))) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.find_last_of('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  Result<std::string> h = parseHost(host);
  if (!h.ok()) return h.error();
  return hostname(*h);
}

}  // namespace

Result<std::string> URLHostname(std::string_view raw) {
  Result<std::string> h = parse(raw);
  if (!h.ok()) return Wrap(h.error(), "parse " + Quote(raw));
  return h;
}

}  // namespace kestrova::storage
