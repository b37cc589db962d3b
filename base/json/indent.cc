// Indent: lays out valid JSON text one member or element per line, keeping
// every token exactly as written.

#include "base/json/fast.h"
#include "base/json/json.h"

namespace kestrova::json {

namespace {

void newline(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// The end of the string literal that opens at text[i].
size_t stringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

Result<std::string> Indent(std::string_view text, std::string_view indent) {
  if (!Valid(text)) {
    Result<Value> v = Parse(text);
    return v.ok() ? Error::New("invalid JSON") : v.error();
  }
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  int depth = 0;
  bool opened = false;  // the last token opened an object or array
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (internal::IsSpace(c)) {
      ++i;
      continue;
    }
    bool closes = c == '}' || c == ']';
    if (opened) {
      opened = false;
      if (closes) {  // an empty object or array stays on its line
        out += c;
        --depth;
        ++i;
        continue;
      }
      newline(out, indent, depth);
    }
    if (c == '"') {
      size_t end = stringEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (closes) {
      newline(out, indent, --depth);
      out += c;
    } else if (c == '{' || c == '[') {
      out += c;
      ++depth;
      opened = true;
    } else if (c == ',') {
      out += c;
      newline(out, indent, depth);
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace kestrova::json
