#pragma once
// Shared between loop.cc and engine.cc: the loop thread's engine-side state.

struct JSContext;

namespace kestrova::js::internal {

struct ThreadData;
ThreadData* Data(JSContext* cx);

}  // namespace kestrova::js::internal
