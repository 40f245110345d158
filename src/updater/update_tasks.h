// updater/update_tasks.h — the periodic update check and the install command; each runs on its own worker
// thread.
//
// Both take their collaborators as arguments so that the shell's owner can wire them: events go
// through an EventSink ("update-available", "update-progress"), the desktop notification through a
// callback, and the waits of the periodic check through a sleep function (tests pass a fake).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/event_sink.h"
#include "common/json.h"
#include "common/result.h"
#include "updater/installer.h"
#include "updater/updater.h"

namespace velgrove::updater {

// Payload of "update-available".
struct UpdateInfo {
  bool available = true;
  std::optional<std::string> version;
  std::optional<std::string> notes;

  OrderedJson to_json() const;  // {"available", "version", "notes"} in that order, null for none
};

// Shows a desktop notification. Whatever it throws is caught and ignored.
using Notifier = std::function<void(const std::string& title, const std::string& body)>;
// Waits the given time; answers false when the task should end instead (program shutting down).
using SleepFor = std::function<bool(std::chrono::seconds)>;

// A SleepFor that wakes early, answering false, when `stop` is requested.
SleepFor stoppable_sleep(std::stop_token stop);

constexpr std::chrono::seconds kFirstCheckDelay{3};
constexpr std::chrono::seconds kCheckInterval{900};

// Obtains the updater for one round of the periodic check.
using ObtainUpdater = std::function<Result<std::unique_ptr<Updater>>()>;

// First removes the download folders earlier runs left behind (remove_stale_downloads); then waits
// 3 s, checks every 900 s until a release is found (a fresh Updater per check); then
// writes the console line, emits "update-available", shows the notification and returns. Also
// returns when `sleep` answers false. A round that fails in any way, by throwing included, is
// written to the console and tried again after the wait.
void update_check_task(const UpdaterConfig& config, EventSink& events, const Notifier& notify,
                       const SleepFor& sleep);
// The same with the updater of each round obtained by `obtain`.
void update_check_task(const ObtainUpdater& obtain, EventSink& events, const Notifier& notify,
                       const SleepFor& sleep);

// The command: checks again, downloads with "update-progress" events, verifies and hands over to
// `installer`. Answers the rejection text as the error's detail ("No update available" when the
// manifest offers nothing newer). A stop requested through `stop` (the member went on without the
// update) ends it before the hand-over with kPutAside.
Status<> install_update(const UpdaterConfig& config, Installer& installer, EventSink& events,
                        std::stop_token stop = {});

// The installs in progress, so that the member can put them aside; any thread.
class UpdateRuns {
 public:
  // The token an install started now watches.
  std::stop_token token();
  // Stops every install started so far; later ones run.
  void put_aside();

 private:
  std::mutex m_mutex;
  std::stop_source m_current;
};

// The percentage of `received` out of `total`, truncated toward zero and clamped to 0…UINT32_MAX.
std::uint32_t progress_percent(std::uint64_t received, std::uint64_t total);

}  // namespace velgrove::updater
