// cache/held_items.cc — the in-memory store of what the cache file refused.
#include "cache/held_items.h"

namespace velgrove::cache {

void HeldItems::hold(HeldSample sample) {
  std::lock_guard lock(m_mutex);
  m_samples.push_back(std::move(sample));
}

void HeldItems::hold(HeldStop stop) {
  std::lock_guard lock(m_mutex);
  m_stops.push_back(std::move(stop));
}

std::vector<HeldSample> HeldItems::take_samples() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_samples, {});
}

std::vector<HeldStop> HeldItems::take_stops() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_stops, {});
}

void HeldItems::put_back(std::vector<HeldSample> samples, std::vector<HeldStop> stops) {
  std::lock_guard lock(m_mutex);
  // Older items first, ahead of anything held meanwhile.
  samples.insert(samples.end(), std::make_move_iterator(m_samples.begin()), std::make_move_iterator(m_samples.end()));
  stops.insert(stops.end(), std::make_move_iterator(m_stops.begin()), std::make_move_iterator(m_stops.end()));
  m_samples = std::move(samples);
  m_stops = std::move(stops);
}

bool HeldItems::empty() const {
  std::lock_guard lock(m_mutex);
  return m_samples.empty() && m_stops.empty();
}

HeldItems& held_items() {
  static HeldItems items;
  return items;
}

}  // namespace velgrove::cache
