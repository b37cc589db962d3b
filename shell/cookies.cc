#include "shell/cookies.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "base/io/fd.h"
#include "base/json/json.h"

namespace kestrova::shell {
namespace {

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool pathMatch(const std::string& req_path, const std::string& cookie_path) {
  if (req_path == cookie_path) return true;
  if (!req_path.starts_with(cookie_path)) return false;
  return cookie_path.back() == '/' || req_path[cookie_path.size()] == '/';
}

// The default path: the request path up to, not including, its last "/".
std::string defaultPath(const browserside::Url& url) {
  std::string p = url.PathOnly();
  size_t slash = p.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::optional<Cookie> ParseSetCookie(const browserside::Url& url, std::string_view header) {
  std::string_view rest = header;
  size_t semi = rest.find(';');
  std::string pair = trim(rest.substr(0, semi));
  size_t eq = pair.find('=');
  if (eq == std::string::npos) return std::nullopt;
  Cookie c;
  c.name = trim(pair.substr(0, eq));
  c.value = trim(pair.substr(eq + 1));
  if (c.name.empty()) return std::nullopt;
  c.domain = url.host;
  c.path = defaultPath(url);
  bool expired = false;
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    semi = rest.find(';');
    std::string attr = trim(rest.substr(0, semi));
    size_t aeq = attr.find('=');
    std::string key = lower(trim(attr.substr(0, aeq)));
    std::string val = aeq == std::string::npos ? "" : trim(attr.substr(aeq + 1));
    if (key == "domain" && !val.empty()) {
      std::string d = lower(val);
      if (d.front() == '.') d.erase(0, 1);
      if (!domainMatch(url.host, d)) return std::nullopt;
      c.domain = d;
      c.host_only = false;
    } else if (key == "path" && !val.empty() && val.front() == '/') {
      c.path = val;
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.http_only = true;
    } else if (key == "samesite") {
      c.same_site = lower(val);
    } else if (key == "max-age") {
      try {
        expired = std::stoll(val) <= 0;
      } catch (...) {
      }
    }
  }
  if (c.secure && !url.Secure()) return std::nullopt;
  c.expired = expired;
  return c;
}

void CookieJar::Put(const Cookie& c) {
  std::lock_guard lk(mu_);
  auto same = [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  };
  cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(), same), cookies_.end());
  if (!c.expired) cookies_.push_back(c);
}

std::string CookieJar::HeaderFor(const browserside::Url& url, bool same_site) const {
  std::lock_guard lk(mu_);
  std::vector<const Cookie*> match;
  std::string path = url.PathOnly();
  for (const Cookie& c : cookies_) {
    bool domain_ok = c.host_only ? url.host == c.domain : domainMatch(url.host, c.domain);
    if (!domain_ok || !pathMatch(path, c.path)) continue;
    if (c.secure && !url.Secure()) continue;
    if (!same_site && c.same_site != "none") continue;
    match.push_back(&c);
  }
  // Longer paths first, then creation order (the vector's order).
  std::stable_sort(match.begin(), match.end(),
                   [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
  std::string out;
  for (const Cookie* c : match) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

std::vector<Cookie> CookieJar::All() const {
  std::lock_guard lk(mu_);
  return cookies_;
}

Error CookieJar::Load(const std::string& path) {
  Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_RDONLY);
  if (!f.ok()) {
    return Errno(f.error()) == ENOENT ? Error() : Wrap(f.error(), "load cookies");
  }
  Result<std::string> text = io::ReadAll(**f);
  if (!text.ok()) return Wrap(text.error(), "load cookies");
  Result<json::Value> v = json::Parse(*text);
  if (!v.ok()) return Wrap(v.error(), "load cookies");
  if (!v->is_array()) return Error::New("load cookies: not a list");
  std::vector<Cookie> loaded;
  for (const json::Value& e : *v) {
    if (!e.is_object()) continue;
    Cookie c;
    c.name = e.value("name", "");
    c.value = e.value("value", "");
    c.domain = e.value("domain", "");
    c.path = e.value("path", "/");
    c.host_only = e.value("host_only", true);
    c.secure = e.value("secure", false);
    c.http_only = e.value("http_only", false);
    c.same_site = e.value("same_site", "");
    if (!c.name.empty() && !c.domain.empty()) loaded.push_back(c);
  }
  std::lock_guard lk(mu_);
  cookies_ = std::move(loaded);
  return {};
}

Error CookieJar::Save(const std::string& path) const {
  json::Writer w;
  w.BeginArray();
  for (const Cookie& c : All()) {
    w.BeginObject()
        .Key("name").String(c.name)
        .Key("value").String(c.value)
        .Key("domain").String(c.domain)
        .Key("path").String(c.path)
        .Key("host_only").Bool(c.host_only)
        .Key("secure").Bool(c.secure)
        .Key("http_only").Bool(c.http_only)
        .Key("same_site").String(c.same_site)
        .EndObject();
  }
  w.EndArray();
  // Write a sibling and rename it over, so that a kill mid-write never
  // leaves a half-written jar behind.
  std::string tmp = path + ".tmp";
  Result<std::unique_ptr<io::File>> f = io::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f.ok()) return Wrap(f.error(), "save cookies");
  if (Error e = (*f)->Write(w.str())) return Wrap(e, "save cookies");
  if (Error e = (*f)->Close()) return Wrap(e, "save cookies");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return PathError("save cookies: rename", tmp, errno);
  return {};
}

}  // namespace kestrova::shell
