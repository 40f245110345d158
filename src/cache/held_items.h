// cache/held_items.h — samples and session stops the cache file refused to keep (disk full, file
// gone read-only), held in this process's memory until a sync pass stores them in the cache or
// delivers them; any thread.
#pragma once

#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "cache/activity_sample.h"

namespace velgrove::cache {

struct HeldSample {
  ActivitySample sample;
  std::optional<std::string> owner;  // the signed-in user who recorded it (see cache/owner.h)
};

struct HeldStop {
  std::string session_id;
  std::string ended_at;
  std::optional<std::string> owner;
};

class HeldItems {
 public:
  void hold(HeldSample sample);
  void hold(HeldStop stop);
  // Takes everything out (a pass puts back what it could neither store nor deliver).
  std::vector<HeldSample> take_samples();
  std::vector<HeldStop> take_stops();
  void put_back(std::vector<HeldSample> samples, std::vector<HeldStop> stops);
  bool empty() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<HeldSample> m_samples;
  std::vector<HeldStop> m_stops;
};

// The process's one store, which every sync pass drains first.
HeldItems& held_items();

}  // namespace velgrove::cache
