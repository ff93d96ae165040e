/*
 * Registers the admin's GPIO page and its tool routes, and owns the threads on which the looper
 * and the pulse finder run. One set of handler makers serves both tools through a Tool, which
 * refers to that tool's lock, flags and functions. Starting marks the record active and launches a
 * detached thread; stopping only sets a flag that the thread polls. Detached threads cannot be
 * joined, so they are counted, and stop_gpio_tools raises the flags and then waits for the count
 * to reach zero or for its limit to pass.
 */
#include "admin/gpio/routes.h"

#include <pthread.h>

#include <condition_variable>
#include <thread>

#include "admin/audit.h"
#include "admin/gpio/header_lines.h"
#include "admin/gpio/looper.h"
#include "admin/gpio/pulse_finder.h"
#include "admin/gpio/tester.h"
#include "admin/gpio/tool_state.h"
#include "admin/messages/messages.h"
#include "admin/pages.h"
#include "admin/service.h"
#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

constexpr int SUBSYSTEM = 27;
const std::string TOOLS_PAGE = "/system/gpio-tools";

Field optional_form(const char* name, const char* fallback = "") {
  return {FieldSource::Form, name, FieldType::Text, false, fallback};
}

// A form route behind the login.
RouteHandler form(void (*handler)(const web::Request&, web::Response&)) {
  return [handler](const web::Request& request, const Fields&, web::Response& response) {
    if (!require_login(request, response)) return;
    handler(request, response);
  };
}

// The looper's and the pulse finder's routes differ only in these.
struct Tool {
  // These refer to the tool's global record rather than copying it. Both flags may be touched only
  // while lock is held.
  std::mutex& lock;
  bool& active;
  bool& stop_requested;
  void (*mark_started)();  // under lock
  void (*body)();
  const char* thread_name;
  const char* audit_prefix;  // "system.gpio-looper"
  const char* flash_prefix;  // "looper"
  nlohmann::ordered_json (*snapshot)();
};

// started_at has to be fresh for each run, because the hard cap measures the run's age from it.
void mark_looper_started() {
  auto& s = _looper_state;
  s.active = true;
  s.started_at = clock::now();
  s.stop_requested = false;
  s.completed = false;
}

// The lists are emptied here and not at the end of a run, so the edges of a finished run stay
// readable until the next start.
void mark_finder_started() {
  auto& s = _pulse_finder_state;
  s.active = true;
  s.started_at = clock::now();
  s.stop_requested = false;
  s.events.clear();
  s.events_dropped = 0;
  s.skipped.clear();
  s.watched.clear();
}

// The handlers keep a reference to these two objects, so they must live as long as the program.
// Being const does not stop the handlers from changing the record through the reference members.
const Tool LOOPER{_looper_lock,       _looper_state.active, _looper_state.stop_requested,
                  mark_looper_started, _looper_thread,       "gpio-looper",
                  "system.gpio-looper", "looper",            _looper_snapshot};
const Tool FINDER{_pulse_finder_lock,   _pulse_finder_state.active, _pulse_finder_state.stop_requested,
                  mark_finder_started,  _pulse_finder_thread,       "pulse-finder",
                  "system.pulse-finder", "pulse_finder",            _pulse_finder_snapshot};

// The tool threads started and not yet ended, counted so that shutdown can
// wait for their last step rather than for their records alone.
std::mutex threads_lock;
// Signalled after each decrement of running_threads, which is guarded by threads_lock.
std::condition_variable threads_done;
int running_threads = 0;

void thread_started() {
  std::lock_guard lock(threads_lock);
  ++running_threads;
}

// The lock is let go before the notification, so a woken waiter does not run straight into it.
void thread_ended() {
  {
    std::lock_guard lock(threads_lock);
    --running_threads;
  }
  threads_done.notify_all();
}

RouteHandler start(const Tool& tool) {
  return [&tool](const web::Request& request, const Fields&, web::Response& response) {
    if (!require_login(request, response)) return;
    if (const auto busy = _gpio_tool_busy()) return answer_error(response, TOOLS_PAGE, "gpio_busy_" + *busy);
    {
      std::lock_guard lock(tool.lock);
      tool.mark_started();
    }
    // A failure to start the thread must not leave the tool marked running
    // for good.
    thread_started();
    // The thread is counted before it exists, so a shutdown at this moment cannot find a count of
    // zero and leave early.
    try {
      std::thread worker([body = tool.body, name = tool.thread_name] {
        // Linux allows 15 characters in a thread name; gpio-looper has 11 and pulse-finder 12.
        pthread_setname_np(pthread_self(), name);
        body();
        // Comes after the body, so the count drops only when the hand-back and the run's last log
        // line are done.
        thread_ended();
      });
      worker.detach();
    } catch (...) {
      // No thread came into being to undo the count or the active flag, so both are undone here
      // before the error goes on.
      thread_ended();
      std::lock_guard lock(tool.lock);
      tool.active = false;
      throw;
    }
    // Reached only when the thread was started, so a failed start leaves no audit entry.
    audit_log(request, std::string(tool.audit_prefix) + ".start", "gpio");
    answer_flash(response, TOOLS_PAGE, std::string(tool.flash_prefix) + "_started");
  };
}

RouteHandler stop(const Tool& tool) {
  return [&tool](const web::Request& request, const Fields&, web::Response& response) {
    if (!require_login(request, response)) return;
    {
      std::lock_guard lock(tool.lock);
      // The test and the request share one lock, so the flag cannot be set on a run that has ended
      // in between.
      if (!tool.active) return answer_flash(response, TOOLS_PAGE, std::string(tool.flash_prefix) + "_not_running");
      tool.stop_requested = true;
    }
    audit_log(request, std::string(tool.audit_prefix) + ".stop", "gpio");
    answer_flash(response, TOOLS_PAGE, std::string(tool.flash_prefix) + "_stopping");
  };
}

RouteHandler state(const Tool& tool) {
  return [&tool](const web::Request& request, const Fields&, web::Response& response) {
    if (!require_login_json(request, response)) return;
    web::send_json(response, tool.snapshot());
  };
}

}  // namespace

void register_gpio_page_route(Admin& admin) {
  admin.routes.add({"GET", TOOLS_PAGE, "system_gpio_tools_page", {}, SUBSYSTEM},
                   [&admin](const web::Request& request, const Fields&, web::Response& response) {
                     if (!require_login(request, response)) return;
                     nlohmann::ordered_json context = {{"title", page_title("GPIO Hardware Tools")},
                                                       {"current_page", "system"},
                                                       {"data", {{"gpio", gpio_page_data()}}}};
                     // Merged last: a message key replaces an entry of the same name set above.
                     context.update(page_messages(request, system_messages()));
                     render_page(admin, response, "gpio-tools.html", std::move(context));
                   });
}

void register_gpio_routes(Admin& admin) {
  RouteTable& routes = admin.routes;
  routes.add({"POST", "/system/gpio-pin-map", "system_gpio_pin_map",
              {optional_form("pulse_line"), optional_form("slot_power_line")}, SUBSYSTEM},
             form(system_gpio_pin_map));
  routes.add({"POST", "/system/gpio-test", "system_gpio_test",
              {optional_form("line"), optional_form("value"), optional_form("duration_secs", "3")}, SUBSYSTEM},
             form(system_gpio_test));
  routes.add({"POST", "/system/gpio-looper/start", "system_gpio_looper_start", {}, SUBSYSTEM}, start(LOOPER));
  routes.add({"POST", "/system/gpio-looper/stop", "system_gpio_looper_stop", {}, SUBSYSTEM}, stop(LOOPER));
  routes.add({"GET", "/api/system/gpio-looper-state", "system_gpio_looper_state", {}, SUBSYSTEM}, state(LOOPER));
  routes.add({"POST", "/system/pulse-finder/start", "system_pulse_finder_start", {}, SUBSYSTEM}, start(FINDER));
  routes.add({"POST", "/system/pulse-finder/stop", "system_pulse_finder_stop", {}, SUBSYSTEM}, stop(FINDER));
  routes.add({"GET", "/api/system/pulse-finder-state", "system_pulse_finder_state", {}, SUBSYSTEM}, state(FINDER));
}

// Both flags are raised before the wait begins, because a tool that has not been told to stop
// could use up the whole limit. Each record lock is let go before threads_lock is taken, so a
// finishing thread can still reset its record.
void stop_gpio_tools(std::chrono::milliseconds limit) {
  for (const Tool* tool : {&LOOPER, &FINDER}) {
    std::lock_guard lock(tool->lock);
    if (tool->active) tool->stop_requested = true;
  }
  std::unique_lock lock(threads_lock);
  if (running_threads == 0) return;
  logging::info("gpio tools: admin stopping, waiting for the running tool to give its lines back");
  // The wait releases threads_lock, which thread_ended needs to count down, and the predicate
  // guards against spurious wake-ups. Running out of time is only logged; the thread is not forced
  // to end.
  if (!threads_done.wait_for(lock, limit, [] { return running_threads == 0; }))
    logging::warning("gpio tools: the running tool did not end in time; the next admin start gives quillet-coin back");
}

}  // namespace quillet::quillet_admin
