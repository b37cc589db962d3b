#include "shell/html.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace kestrova::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string decodeEntities(std::string_view s) {
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      bool done = false;
      for (const auto& [name, c] : kNamed) {
        if (s.substr(i, name.size()) == name) {
          out.push_back(c);
          i += name.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

struct Tag {
  std::string name;
  std::map<std::string, std::string> attrs;  // first occurrence wins
  size_t end = 0;                            // index after ">"
};

// Parses the tag starting at html[pos] == '<' whose name starts at pos+1.
Tag parseTag(std::string_view html, size_t pos) {
  Tag t;
  size_t i = pos + 1;
  while (i < html.size() && !isSpace(html[i]) && html[i] != '>' && html[i] != '/') ++i;
  t.name = lower(html.substr(pos + 1, i - pos - 1));
  while (i < html.size() && html[i] != '>') {
    if (isSpace(html[i]) || html[i] == '/') {
      ++i;
      continue;
    }
    size_t ns = i;
    while (i < html.size() && !isSpace(html[i]) && html[i] != '=' && html[i] != '>') ++i;
    std::string name = lower(html.substr(ns, i - ns));
    while (i < html.size() && isSpace(html[i])) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && isSpace(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char q = html[i++];
        size_t vs = i;
        while (i < html.size() && html[i] != q) ++i;
        value = std::string(html.substr(vs, i - vs));
        if (i < html.size()) ++i;
      } else {
        size_t vs = i;
        while (i < html.size() && !isSpace(html[i]) && html[i] != '>') ++i;
        value = std::string(html.substr(vs, i - vs));
      }
    }
    if (!name.empty()) t.attrs.emplace(name, decodeEntities(value));
  }
  t.end = i < html.size() ? i + 1 : html.size();
  return t;
}

// Where the raw content that starts at `from` ends: the start of the
// element's closing tag (searched case-insensitively) and the index after
// it; both are html.size() when the tag is missing.
std::pair<size_t, size_t> rawTextEnd(std::string_view html, size_t from, const std::string& name) {
  std::string lowered = lower(html.substr(from));
  size_t close = lowered.find("</" + name);
  if (close == std::string::npos) return {html.size(), html.size()};
  size_t gt = html.find('>', from + close);
  return {from + close, gt == std::string_view::npos ? html.size() : gt + 1};
}

bool hasToken(std::string_view list, std::string_view token) {
  std::string l = lower(list);
  size_t i = 0;
  while (i < l.size()) {
    while (i < l.size() && isSpace(l[i])) ++i;
    size_t s = i;
    while (i < l.size() && !isSpace(l[i])) ++i;
    if (l.substr(s, i - s) == token) return true;
  }
  return false;
}

// Calls `visit(tag, text)` for each start tag in document order, skipping
// comments and end tags. `text` is the raw content of an element whose
// content holds no tags (script, style, textarea, title), else empty.
template <class Visit>
void forEachTag(std::string_view html, Visit visit) {
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (i + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i + 1]))) {
      ++i;
      continue;
    }
    Tag t = parseTag(html, i);
    i = t.end;
    std::string_view text;
    if (t.name == "script" || t.name == "style" || t.name == "textarea" || t.name == "title") {
      auto [close, after] = rawTextEnd(html, i, t.name);
      text = html.substr(i, close - i);
      i = after;
    }
    visit(t, text);
  }
}

// document.title: the text with ASCII whitespace stripped and collapsed.
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (isSpace(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string_view DestinationName(Destination d) {
  switch (d) {
    case Destination::kDocument: return "document";
    case Destination::kIframe: return "iframe";
    case Destination::kScript: return "script";
    case Destination::kStyle: return "style";
    case Destination::kImage: return "image";
  }
  return "empty";
}

std::vector<Subresource> FindSubresources(std::string_view html) {
  std::vector<Subresource> out;
  forEachTag(html, [&](const Tag& t, std::string_view) {
    auto attr = [&](const char* name) -> const std::string* {
      auto it = t.attrs.find(name);
      return it == t.attrs.end() || it->second.empty() ? nullptr : &it->second;
    };
    if (t.name == "img") {
      if (auto* src = attr("src")) out.push_back({*src, Destination::kImage});
    } else if (t.name == "script") {
      if (auto* src = attr("src")) out.push_back({*src, Destination::kScript});
    } else if (t.name == "link") {
      auto* href = attr("href");
      auto* rel = attr("rel");
      if (href && rel) {
        if (hasToken(*rel, "stylesheet")) {
          out.push_back({*href, Destination::kStyle});
        } else if (hasToken(*rel, "icon")) {
          out.push_back({*href, Destination::kImage});
        }
      }
    } else if (t.name == "iframe") {
      if (auto* src = attr("src")) out.push_back({*src, Destination::kIframe});
    }
  });
  return out;
}

DocumentInfo ScanDocument(std::string_view html) {
  DocumentInfo d;
  bool titled = false, rooted = false;
  forEachTag(html, [&](const Tag& t, std::string_view text) {
    auto has = [&](const char* name) { return t.attrs.count(name) != 0; };
    if (t.name == "html" && !rooted) {
      rooted = true;
      if (auto it = t.attrs.find("lang"); it != t.attrs.end()) d.lang = it->second;
    } else if (t.name == "title" && !titled) {
      titled = true;
      d.title = collapseSpace(decodeEntities(text));
    } else if (t.name == "form") {
      ++d.forms;
    } else if ((t.name == "a" || t.name == "area") && has("href")) {
      ++d.links;
    } else if (t.name == "img") {
      ++d.images;
    } else if (t.name == "script") {
      ++d.scripts;
    } else if (t.name == "style") {
      ++d.style_sheets;
    } else if (t.name == "link") {
      auto href = t.attrs.find("href");
      auto rel = t.attrs.find("rel");
      if (href != t.attrs.end() && !href->second.empty() && rel != t.attrs.end() &&
          hasToken(rel->second, "stylesheet")) {
        ++d.style_sheets;
      }
    }
  });
  return d;
}

}  // namespace kestrova::shell
