#include "base/js/lazy.h"

#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/Wrapper.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/io/memory.h"
#include "base/js/engine.h"
#include "base/json/scanner.h"

namespace {

// The proxy's slots: the object that stands for a member not read yet, and
// the Element.
enum Slot : uint32_t { kUnreadSlot, kElementSlot, kSlotCount };

// Outside our namespace: the engine's macro names its own as "js::".
const JSClass kElementClass = PROXY_CLASS_DEF("Object", JSCLASS_HAS_RESERVED_SLOTS(kSlotCount));

}  // namespace

namespace kestrova::js {

namespace {

// One member of an element, as its text gives it: the key, and where the
// value lies in the whole array's text.
struct Member {
  std::string key;
  size_t at, len;
};

// What an element proxy knows of its text. Owned by the proxy, freed with
// it.
struct Element {
  std::shared_ptr<const ArrayText> array;
  size_t at, len;
  bool prepared = false;  // its target has every member, read or not
  std::vector<Member> members;
  size_t unread = 0;  // members not read yet, or fewer: none when zero
};

Element& elementOf(JSObject* proxy) {
  return *static_cast<Element*>(::js::GetProxyReservedSlot(proxy, kElementSlot).toPrivate());
}

bool isASCII(const std::string& key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool idFromKey(JSContext* cx, const std::string& key, JS::MutableHandleId id) {
  JS::RootedString s(cx, isASCII(key) ? JS_AtomizeStringN(cx, key.data(), key.size())
                                      : JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(key.data(), key.size())));
  return s && JS_StringToId(cx, s, id);
}

// Whether `id` names the member `key`; nullopt when that takes the engine.
std::optional<bool> keyIs(JS::HandleId id, const std::string& key) {
  if (!isASCII(key)) return std::nullopt;
  if (id.isString()) return JS_LinearStringEqualsAscii(id.toLinearString(), key.data(), key.size());
  if (id.isInt()) return key == std::to_string(id.toInt());
  return false;
}

// Parses the text at `at` of the host's array text (ASCII). Read from the
// host's copy, so that the script's string of the whole array can go once
// JSON.parse has taken it.
bool parseText(JSContext* cx, const ArrayText& array, size_t at, size_t len, JS::MutableHandleValue out) {
  JS::RootedString part(cx, JS_NewStringCopyN(cx, array.text->data() + at, len));
  return part && JS_ParseJSON(cx, part, out);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Just past the string literal that starts at t[i] (its quote); npos when
// it does not end.
size_t endOfString(std::string_view t, size_t i) {
  for (size_t j = i + 1;;) {
    size_t q = t.find('"', j);
    if (q == std::string_view::npos) return q;
    size_t slashes = 0;
    while (q - slashes > i + 1 && t[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    j = q + 1;
  }
}

// Just past the value that starts at t[i]; npos when it does not end. The
// text is known to be JSON: this only finds the end, the engine checks the
// value when it reads it.
size_t endOfValue(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return endOfString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    size_t end = t.find_first_of(",}] \t\n\r", i);
    return end == std::string_view::npos ? t.size() : end;
  }
  int depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = endOfString(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The members of the object whose text is `t`, which lies at `at` in the
// whole array's text. False when `t` is not one object as JSON writes it.
bool splitMembers(std::string_view t, size_t at, std::vector<Member>& out) {
  size_t i = 0;
  auto skip = [&] {
    while (i < t.size() && isSpace(t[i])) ++i;
  };
  auto take = [&](char c) {
    skip();
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  if (!take('{')) return false;
  if (take('}')) return (skip(), i == t.size());
  do {
    skip();
    if (i >= t.size() || t[i] != '"') return false;
    size_t key_end = endOfString(t, i);
    if (key_end == std::string_view::npos) return false;
    std::string_view raw_key = t.substr(i, key_end - i);
    std::string key;
    if (raw_key.find('\\') == std::string_view::npos) {
      key.assign(raw_key.substr(1, raw_key.size() - 2));
    } else if (json::Scanner ks(raw_key); !ks.String(key)) {
      return false;
    }
    i = key_end;
    if (!take(':')) return false;
    skip();
    size_t end = endOfValue(t, i);
    if (end == std::string_view::npos) return false;
    out.push_back({std::move(key), at + i, end - i});
    i = end;
  } while (take(','));
  if (!take('}')) return false;
  skip();
  return i == t.size();
}

// Gives the target the element's members in the order of its text, each
// standing for itself until it is read. A text that does not split into
// members is parsed whole at once instead.
bool prepare(JSContext* cx, JS::HandleObject proxy) {
  Element& e = elementOf(proxy);
  if (e.prepared) return true;
  e.prepared = true;
  JS::RootedObject target(cx, ::js::GetProxyTargetObject(proxy));
  const std::string& text = *e.array->text;
  if (!splitMembers(std::string_view(text).substr(e.at, e.len), e.at, e.members)) {
    e.members.clear();
    JS::RootedValue whole(cx);
    if (!parseText(cx, *e.array, e.at, e.len, &whole)) return false;
    if (!whole.isObject()) return true;  // not made as an element: cannot happen
    JS::RootedObject from(cx, &whole.toObject());
    JS::RootedIdVector ids(cx);
    if (!::js::GetPropertyKeys(cx, from, JSITER_OWNONLY | JSITER_HIDDEN | JSITER_SYMBOLS, &ids)) return false;
    JS::RootedValue v(cx);
    for (size_t i = 0; i < ids.length(); ++i) {
      if (!JS_GetPropertyById(cx, from, ids[i], &v) || !JS_DefinePropertyById(cx, target, ids[i], v, JSPROP_ENUMERATE))
        return false;
    }
    return true;
  }
  JS::RootedValue unread(cx, ::js::GetProxyReservedSlot(proxy, kUnreadSlot));
  JS::RootedId id(cx);
  for (const Member& m : e.members) {
    if (!idFromKey(cx, m.key, &id) || !JS_DefinePropertyById(cx, target, id, unread, JSPROP_ENUMERATE)) return false;
  }
  e.unread = e.members.size();
  return true;
}

// Reads the member `id` into the target if it still stands for itself.
bool read(JSContext* cx, JS::HandleObject proxy, JS::HandleId id) {
  if (!prepare(cx, proxy)) return false;
  Element& e = elementOf(proxy);
  if (e.unread == 0 || id.isSymbol()) return true;
  JS::RootedObject target(cx, ::js::GetProxyTargetObject(proxy));
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  if (!JS_GetOwnPropertyDescriptorById(cx, target, id, &desc)) return false;
  const JS::Value& unread = ::js::GetProxyReservedSlot(proxy, kUnreadSlot);
  if (desc.isNothing() || !desc->isDataDescriptor() || desc->value() != unread) return true;
  // A key given twice takes the last value, as JSON.parse does.
  auto m = e.members.rbegin();
  for (std::optional<std::string> name; m != e.members.rend(); ++m) {
    if (std::optional<bool> same = keyIs(id, m->key)) {
      if (*same) break;
      continue;
    }
    if (!name) {
      JS::RootedValue idv(cx);
      if (!JS_IdToValue(cx, id, &idv)) return false;
      Result<std::string> text = ToUTF8(cx, idv);
      if (!text.ok()) return false;
      name = std::move(*text);
    }
    if (*name == m->key) break;
  }
  if (m == e.members.rend()) return true;
  JS::RootedValue v(cx);
  if (!parseText(cx, *e.array, m->at, m->len, &v) || !JS_DefinePropertyById(cx, target, id, v, JSPROP_ENUMERATE))
    return false;
  --e.unread;
  return true;
}

// Every way into the element first gives its target all its members, and
// every way that shows a value first reads it.
class ElementHandler final : public ::js::ForwardingProxyHandler {
 public:
  static const char family;
  constexpr ElementHandler() : ForwardingProxyHandler(&family) {}

  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    return read(cx, proxy, id) && ForwardingProxyHandler::getOwnPropertyDescriptor(cx, proxy, id, desc);
  }
  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::Handle<JS::PropertyDescriptor> desc,
                      JS::ObjectOpResult& result) const override {
    return read(cx, proxy, id) && ForwardingProxyHandler::defineProperty(cx, proxy, id, desc, result);
  }
  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
    return prepare(cx, proxy) && ForwardingProxyHandler::ownPropertyKeys(cx, proxy, props);
  }
  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
    return prepare(cx, proxy) && ForwardingProxyHandler::delete_(cx, proxy, id, result);
  }
  bool enumerate(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
    return prepare(cx, proxy) && ForwardingProxyHandler::enumerate(cx, proxy, props);
  }
  bool preventExtensions(JSContext* cx, JS::HandleObject proxy, JS::ObjectOpResult& result) const override {
    return prepare(cx, proxy) && ForwardingProxyHandler::preventExtensions(cx, proxy, result);
  }
  bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    return prepare(cx, proxy) && ForwardingProxyHandler::has(cx, proxy, id, bp);
  }
  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    return read(cx, proxy, id) && ForwardingProxyHandler::get(cx, proxy, receiver, id, vp);
  }
  bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v, JS::HandleValue receiver,
           JS::ObjectOpResult& result) const override {
    return read(cx, proxy, id) && ForwardingProxyHandler::set(cx, proxy, id, v, receiver, result);
  }
  bool hasOwn(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    return prepare(cx, proxy) && ForwardingProxyHandler::hasOwn(cx, proxy, id, bp);
  }
  bool getOwnEnumerablePropertyKeys(JSContext* cx, JS::HandleObject proxy,
                                    JS::MutableHandleIdVector props) const override {
    return prepare(cx, proxy) && ForwardingProxyHandler::getOwnEnumerablePropertyKeys(cx, proxy, props);
  }
  // On the loop thread, which alone touches an Element while it lives.
  bool finalizeInBackground(const JS::Value&) const override { return false; }
  void finalize(JS::GCContext*, JSObject* proxy) const override { delete &elementOf(proxy); }
};

const char ElementHandler::family = 0;
const ElementHandler kElementHandler;

// The element at `span` of `array`'s text: a proxy when it is an object,
// else the value itself.
bool newElement(JSContext* cx, JS::HandleObject unread, const std::shared_ptr<const ArrayText>& array,
                std::pair<size_t, size_t> span, JS::MutableHandleValue out) {
  if (span.second == 0 || (*array->text)[span.first] != '{') return parseText(cx, *array, span.first, span.second, out);
  JS::RootedObject target(cx, JS_NewPlainObject(cx));
  if (!target) return false;
  JS::RootedValue priv(cx, JS::ObjectValue(*target));
  JSObject* proxy = ::js::NewProxyObject(cx, &kElementHandler, priv, nullptr,
                                         ::js::ProxyOptions().setClass(&kElementClass).setLazyProto(true));
  if (!proxy) return false;
  ::js::SetProxyReservedSlot(proxy, kUnreadSlot, JS::ObjectValue(*unread));
  ::js::SetProxyReservedSlot(proxy, kElementSlot,
                             JS::PrivateValue(new Element{array, span.first, span.second, false, {}}));
  out.setObject(*proxy);
  return true;
}

bool newArray(JSContext* cx, const std::shared_ptr<const ArrayText>& array,
              JS::MutableHandleValue out) {
  JS::RootedObject unread(cx, JS_NewPlainObject(cx));
  if (!unread) return false;
  JS::RootedValueVector items(cx);
  if (!items.reserve(array->spans.size())) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  JS::RootedValue v(cx);
  for (const auto& span : array->spans) {
    if (!newElement(cx, unread, array, span, &v)) return false;
    items.infallibleAppend(v);
  }
  JSObject* arr = JS::NewArrayObject(cx, items);
  if (!arr) return false;
  out.setObject(*arr);
  return true;
}

// Whether every element lies inside the text: the host's spans are trusted
// no further than that.
bool spansFit(const ArrayText& a) {
  return std::all_of(a.spans.begin(), a.spans.end(),
                     [&](const auto& s) { return s.first <= a.text->size() && s.second <= a.text->size() - s.first; });
}

}  // namespace

Error LazyArrays::Install(JSContext* cx) {
  JS::RootedObject global(cx, Global(cx));
  JS::RootedValue json(cx), parse(cx);
  if (!JS_GetProperty(cx, global, "JSON", &json) || !json.isObject()) return Error::New("no JSON object");
  JS::RootedObject jsonObj(cx, &json.toObject());
  if (!JS_GetProperty(cx, jsonObj, "parse", &parse)) return TakeException(cx);
  engine_parse_ = Keep(cx, parse);
  // As the engine defines its own: not enumerable, writable, configurable.
  JSFunction* fun = ::js::NewFunctionWithReserved(cx, parseNative, 2, 0, "parse");
  if (!fun) return TakeException(cx);
  JS::RootedObject fobj(cx, JS_GetFunctionObject(fun));
  ::js::SetFunctionNativeReserved(fobj, 0, JS::PrivateValue(this));
  JS::RootedValue fv(cx, JS::ObjectValue(*fobj));
  if (!JS_DefineProperty(cx, jsonObj, "parse", fv, 0)) return TakeException(cx);
  return {};
}

JSString* LazyArrays::NewString(JSContext* cx, std::shared_ptr<const ArrayText> a) {
  if (!IsASCII(*a->text)) return NewStringLossy(cx, *a->text);
  // The engine takes the buffer as it is.
  const size_t n = a->text->size();
  ::js::UniquePtr<JS::Latin1Char[], JS::FreePolicy> chars(static_cast<JS::Latin1Char*>(JS_string_malloc(cx, n)));
  if (!chars) return nullptr;
  io::AdviseHugePages(chars.get(), n);
  std::memcpy(chars.get(), a->text->data(), n);
  JSString* s = JS_NewLatin1String(cx, std::move(chars), n);
  if (!s) return nullptr;
  JS::RootedValue v(cx, JS::StringValue(s));
  handed_.push_back({Keep(cx, v), std::move(a)});
  return v.toString();
}

bool LazyArrays::parseNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto& self = *static_cast<LazyArrays*>(FunctionData(args));
  const JS::Value reviver = args.get(1);
  if (args.get(0).isString() && !(reviver.isObject() && JS::IsCallable(&reviver.toObject()))) {
    JSString* text = args.get(0).toString();
    auto it = std::find_if(self.handed_.begin(), self.handed_.end(),
                           [&](const Handed& h) { return Kept(cx, h.string).toString() == text; });
    if (it != self.handed_.end()) {
      // Taken once: the elements read the host's text from now on, and the
      // string is the script's to keep or let go.
      Handed h = std::move(*it);
      self.handed_.erase(it);
      Release(cx, h.string);
      if (spansFit(*h.array)) return newArray(cx, h.array, args.rval());
    }
  }
  JS::RootedValue parse(cx, Kept(cx, self.engine_parse_));
  return JS::Call(cx, args.thisv(), parse, JS::HandleValueArray(args), args.rval());
}

}  // namespace kestrova::js
