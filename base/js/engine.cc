#include "base/js/engine.h"

#include <jsfriendapi.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/SourceText.h>

#include <map>
#include <memory>
#include <vector>

#include "base/js/loop.h"

namespace kestrova::js {

JSObject* Global(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

namespace {

void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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
  size_t len = JS_GetStringLength(str);
  std::vector<char16_t> units(len);
  if (!JS_CopyStringChars(cx, mozilla::Range<char16_t>(units.data(), len), str))
    return TakeException(cx);
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUTF8(out, c);
  }
  return out;
}

JSString* NewStringLossy(JSContext* cx, std::string_view utf8) {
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
