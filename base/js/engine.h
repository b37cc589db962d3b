#pragma once
// Helpers for code that handles engine values inside loop jobs (host
// functions, resolving promises). Includes the engine's headers; include it
// only where values are handled.
//
// Every function here must be called on the loop thread, inside a job or a
// host function.

#include <cstdint>
#include <string>
#include <string_view>

#include <jsapi.h>

#include "base/errors/error.h"

namespace kestrova::js {

// The loop's global object.
JSObject* Global(JSContext* cx);

// Converts any value to text as String(v) does, then to UTF-8 (unpaired
// surrogates become U+FFFD). Fails, with the pending exception taken, when
// the conversion throws (a Symbol, a throwing toString).
Result<std::string> ToUTF8(JSContext* cx, JS::HandleValue v);

// Whether every byte is below 0x80.
bool IsASCII(std::string_view text);

// A string from bytes read as UTF-8: each byte that does not begin a valid
// sequence becomes U+FFFD. nullptr on out-of-memory.
JSString* NewStringLossy(JSContext* cx, std::string_view utf8);

// The pending exception as an error (cleared), with file position when the
// engine has one; "uncatchable exception" when none is pending.
Error TakeException(JSContext* cx);

// Runs the promise reactions queued so far, and those they queue, now
// rather than after the current job. Exceptions they leave are dropped.
void RunPromiseJobs(JSContext* cx);

// Defines `name` on `obj` as a function that can find `data` again through
// FunctionData. `data` must outlive every call of the function.
bool DefineFunction(JSContext* cx, JS::HandleObject obj, const char* name, JSNative native,
                    unsigned nargs, void* data = nullptr);
// The `data` given to DefineFunction, for the function being called.
void* FunctionData(const JS::CallArgs& args);

// Calls `fn` with `thisv` and `args`; the error of an exception it throws.
Error Call(JSContext* cx, JS::HandleValue thisv, JS::HandleValue fn,
           const JS::HandleValueArray& args);

// Values that live across jobs are kept by the loop under a number: jobs
// carry the number, so dropping a job off the loop thread never touches the
// engine. Kept values are released when the loop ends at the latest.
uint64_t Keep(JSContext* cx, JS::HandleValue v);
// The kept value (undefined when released).
JS::Value Kept(JSContext* cx, uint64_t id);
void Release(JSContext* cx, uint64_t id);

}  // namespace kestrova::js
