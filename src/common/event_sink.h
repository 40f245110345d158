// common/event_sink.h — where the native side's app-wide events to the page go; callable from any thread.
#pragma once

#include "common/json.h"

#include <string_view>

namespace velgrove {

// Emits an event with a JSON payload to every page listener. A failed emission is dropped
// silently: it never fails the operation that raised it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
};

}  // namespace velgrove
