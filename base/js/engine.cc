#include "base/js/engine.h"

#include <jsfriendapi.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/SourceText.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/js/loop.h"

namespace kestrova::js {

JSObject* Global(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

namespace {

// Length of the valid UTF-8 sequence at `s[i]` and its code point, or 0.
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

Result<std::string> ToUTF8(JSContext* cx, JS::HandleValue v) {
  JS::RootedString str(cx, JS::ToString(cx, v));
  if (!str) return TakeException(cx);
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return TakeException(cx);
  // The engine's encoder turns lone surrogates into U+FFFD.
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  size_t n = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(n);
  return out;
}

// Looked at eight bytes at a time: the texts handed to scripts run to
// hundreds of megabytes.
bool IsASCII(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  size_t i = 0;
  uint64_t seen = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & kHighBits) == 0;
}

JSString* NewStringLossy(JSContext* cx, std::string_view utf8) {
  // ASCII, the usual case (JSON, URLs), is stored one byte per character.
  if (IsASCII(utf8)) return JS_NewStringCopyN(cx, utf8.data(), utf8.size());
  std::u16string units;
  units.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    size_t n = decodeUTF8(utf8, i, cp);
    if (n == 0) {
      units += u'\uFFFD';
      ++i;
      continue;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units += static_cast<char16_t>(0xD800 + (cp >> 10));
      units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  return JS_NewUCStringCopyN(cx, units.data(), units.size());
}

void RunPromiseJobs(JSContext* cx) {
  ::js::RunJobs(cx);
  if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
}

Error TakeException(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return Error::New("uncatchable exception");
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return Error::New("uncatchable exception");
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return Error::New("exception (cannot be described)");
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "exception";
  if (const JSErrorReport* r = report.report(); r && r->lineno > 0) {
    std::string file = r->filename ? r->filename : "";
    text += " (";
    if (!file.empty()) text += file + ", ";
    text += "line " + std::to_string(r->lineno) + ", column " + std::to_string(r->column) + ")";
  }
  return Error::New(text);
}

bool DefineFunction(JSContext* cx, JS::HandleObject obj, const char* name, JSNative native,
                    unsigned nargs, void* data) {
  JSFunction* fun = ::js::NewFunctionWithReserved(cx, native, nargs, 0, name);
  if (!fun) return false;
  JS::RootedObject fobj(cx, JS_GetFunctionObject(fun));
  ::js::SetFunctionNativeReserved(fobj, 0, JS::PrivateValue(data));
  JS::RootedValue v(cx, JS::ObjectValue(*fobj));
  return JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

void* FunctionData(const JS::CallArgs& args) {
  return ::js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate();
}

Error Call(JSContext* cx, JS::HandleValue thisv, JS::HandleValue fn,
           const JS::HandleValueArray& args) {
  JS::RootedValue rval(cx);
  if (!JS::Call(cx, thisv, fn, args, &rval)) return TakeException(cx);
  return {};
}

Error RunScript(JSContext* cx, std::string_view text, std::string_view name) {
  std::string file(name);
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(file.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed))
    return TakeException(cx);
  JS::RootedValue rval(cx);
  if (!JS::Evaluate(cx, opts, src, &rval)) return TakeException(cx);
  return {};
}

}  // namespace kestrova::js
