// common/shared_cell.h — a value behind its own mutex, shared by reference between threads; any thread.
//
// Copying a SharedCell copies the reference, not the value: the state keeps one reference and
// each worker that needs the cell gets its own, and all of them see the same value. Take the
// cell's lock only to read or update it, never across a network call or while taking another
// lock that is ordered before it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace velgrove {

template <typename T>
class SharedCell {
 public:
  SharedCell() : m_box(std::make_shared<Box>()) {}
  explicit SharedCell(T value) : m_box(std::make_shared<Box>(std::move(value))) {}

  // A copy of the current value.
  T get() const {
    std::lock_guard lock(m_box->mutex);
    return m_box->value;
  }

  void set(T value) const {
    std::lock_guard lock(m_box->mutex);
    m_box->value = std::move(value);
  }

  // Stores `value` and gives the one it replaced, in one step.
  T exchange(T value) const {
    std::lock_guard lock(m_box->mutex);
    return std::exchange(m_box->value, std::move(value));
  }

  // Runs `f` on the value with the cell's lock held; gives what `f` gives.
  template <typename F>
  decltype(auto) with_lock(F&& f) const {
    std::lock_guard lock(m_box->mutex);
    return std::forward<F>(f)(m_box->value);
  }

  // Whether both handles refer to the same cell.
  bool same_cell(const SharedCell& other) const { return m_box == other.m_box; }

 private:
  struct Box {
    Box() = default;
    explicit Box(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value{};
  };
  std::shared_ptr<Box> m_box;
};

// The member's access token: absent until the page hands one over.
using TokenCell = SharedCell<std::optional<std::string>>;
// A running flag (tracking active, sync loop running, idle monitoring).
using FlagCell = SharedCell<bool>;

}  // namespace velgrove
