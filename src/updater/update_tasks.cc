// updater/update_tasks.cc — the periodic update check and the install command.
#include "updater/update_tasks.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "common/console.h"

namespace velgrove::updater {
namespace {

void emit_quietly(EventSink& events, std::string_view event, const OrderedJson& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
    // Events are best effort; the update goes on without them.
  }
}

}  // namespace

OrderedJson UpdateInfo::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["available"] = available;
  j["version"] = version ? OrderedJson(*version) : OrderedJson(nullptr);
  j["notes"] = notes ? OrderedJson(*notes) : OrderedJson(nullptr);
  return j;
}

SleepFor stoppable_sleep(std::stop_token stop) {
  return [stop](std::chrono::seconds duration) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  };
}

std::uint32_t progress_percent(std::uint64_t received, std::uint64_t total) {
  double percent = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  if (std::isnan(percent) || percent <= 0.0) return 0;
  if (percent >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(percent);
}

void update_check_task(const UpdaterConfig& config, EventSink& events, const Notifier& notify,
                       const SleepFor& sleep) {
  remove_stale_downloads(config);
  update_check_task([&config] { return Updater::create(config); }, events, notify, sleep);
}

void update_check_task(const ObtainUpdater& obtain, EventSink& events, const Notifier& notify,
                       const SleepFor& sleep) {
  // One round: true once a release has been announced.
  auto round = [&]() -> bool {
    auto updater = obtain();
    if (!updater) {
      log_err("[updater] Failed to get updater: {}", updater.error().detail);
      return false;
    }
    auto found = updater.value()->check();
    if (!found) {
      log_err("[updater] Update check failed: {}", found.error().detail);
      return false;
    }
    if (!found.value()) {
      log_out("[updater] App is up to date.");
      return false;
    }
    const Release& release = *found.value();
    UpdateInfo info{true, release.version, release.notes};
    log_out("[updater] ✅ Update available: v{} → v{}", release.current_version, release.version);
    emit_quietly(events, "update-available", info.to_json());
    try {
      if (notify)
        notify("Velgrove — Update Available",
               fmt::format("Version {} is ready. Open Velgrove to install.", release.version));
    } catch (...) {
      // A notification that cannot be shown is ignored.
    }
    return true;
  };

  if (!sleep(kFirstCheckDelay)) return;
  while (true) {
    try {
      if (round()) return;
    } catch (const std::exception& e) {
      log_err("[updater] Update check failed: {}", e.what());
    } catch (...) {
      log_err("[updater] Update check failed: unexpected error");
    }
    if (!sleep(kCheckInterval)) return;
  }
}

std::stop_token UpdateRuns::token() {
  std::lock_guard lock(m_mutex);
  return m_current.get_token();
}

void UpdateRuns::put_aside() {
  std::lock_guard lock(m_mutex);
  m_current.request_stop();
  m_current = std::stop_source();
}

Status<> install_update(const UpdaterConfig& config, Installer& installer, EventSink& events,
                        std::stop_token stop) {
  try {
    auto updater = Updater::create(config);
    if (!updater) return updater.error();
    auto found = updater.value()->check();
    if (!found) return found.error();
    if (!found.value()) return Error{Error::Code::Unavailable, "No update available"};
    const Release& release = *found.value();
    log_out("[updater] Downloading v{}...", release.version);
    std::uint64_t received = 0;
    auto on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      received += chunk;
      if (total) emit_quietly(events, "update-progress", progress_percent(received, *total));
    };
    auto on_downloaded = [&] {
      log_out("[updater] Download complete — restarting...");
      emit_quietly(events, "update-progress", 100);
    };
    return updater.value()->download_and_install(release, installer, on_chunk, on_downloaded, std::move(stop));
  } catch (const std::exception& e) {
    return Error{Error::Code::Other, e.what()};
  } catch (...) {
    return Error{Error::Code::Other, "unexpected error while installing the update"};
  }
}

}  // namespace velgrove::updater
