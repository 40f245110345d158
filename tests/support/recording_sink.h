// support/recording_sink.h — an EventSink that keeps every event in order, for tests to read back;
// emit() is called from any thread, the test's thread reads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event_sink.h"
#include "common/json.h"

namespace velgrove::testing {

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
  }
  // Every event so far: its name and payload.
  std::vector<std::pair<std::string, OrderedJson>> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, OrderedJson>> m_events;
};

}  // namespace velgrove::testing
