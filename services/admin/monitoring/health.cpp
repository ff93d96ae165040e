// The health summary, the connected-client count, the clock status and the
// network status that bundles them.

#include <sys/timex.h>

#include <mutex>
#include <sstream>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/readers.h"
#include "fw_rules/netlink_dump.h"
#include "platform/command.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

// Truncates and does not round: 667 used of 1000 gives 66. A total of 0, as an unreadable source
// reports, gives 0 and avoids the division.
std::int64_t used_pct(std::int64_t used, std::int64_t total) {
  if (total == 0) return 0;
  return static_cast<std::int64_t>(100.0 * static_cast<double>(used) / static_cast<double>(total));
}

// Gives a value only when the tool succeeds and NTPSynchronized is exactly "yes" or "no"; anything
// else lets _read_clock_status_now() go on to the kernel.
std::optional<ClockStatus> clock_from_timedatectl() {
  const auto result = command::run({"timedatectl", "show"}, CLOCK_TOOL_TIMEOUT);
  if (!result.ok()) return std::nullopt;
  std::map<std::string, std::string> props;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);)
    if (const auto eq = line.find('='); eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  const auto synced = props.find("NTPSynchronized");
  if (synced == props.end() || (synced->second != "yes" && synced->second != "no")) return std::nullopt;
  // A missing NTP line reads as an empty string through operator[] and so counts as "local".
  return ClockStatus{synced->second == "yes", props["NTP"] == "yes" ? "ntp" : "local"};
}

std::optional<ClockStatus> clock_from_kernel() {
  // Zeroed, so modes is 0 and adjtimex only reads the clock state and changes nothing.
  struct timex tx {};
  const int state = adjtimex(&tx);
  if (state == -1) return std::nullopt;
  // Either sign of trouble is enough for "not synchronised": the returned state or the STA_UNSYNC
  // flag.
  return ClockStatus{state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0, "kernel"};
}

}  // namespace

void to_json(json& out, const SystemHealth& h) {
  out = json{{"cpu_used_pct", h.cpu_used_pct},
             {"cpu_cores", h.cpu_cores},
             {"cpu_temp_c", h.cpu_temp_c ? json(*h.cpu_temp_c) : json(nullptr)},
             {"mem_total", h.mem_total},
             {"mem_available", h.mem_available},
             {"mem_used_pct", h.mem_used_pct},
             {"disk_total", h.disk_total},
             {"disk_free", h.disk_free},
             {"disk_used_pct", h.disk_used_pct}};
}

void to_json(json& out, const ClockStatus& c) {
  out = json{{"synchronized", c.synchronized ? json(*c.synchronized) : json(nullptr)}, {"source", c.source}};
}

void to_json(json& out, const NetworkStatus& s) {
  out = json{{"connected_clients", s.connected_clients}, {"system", s.system}, {"clock", s.clock}};
}

SystemHealth _system_health(const std::string& root) {
  const MemInfo mem = read_meminfo(root);
  const DiskUsage disk = read_disk_usage(root);
  // May sleep up to 0.1 s when this process has no recent CPU reading to compare with.
  const CpuAll cpu = read_cpu_all_since_last(0.1, root);
  SystemHealth h;
  h.cpu_used_pct = cpu.overall;
  h.cpu_cores = cpu.cores;
  h.cpu_temp_c = read_cpu_temp_c(root);
  h.mem_total = fmt_bytes(mem.total);
  h.mem_available = fmt_bytes(mem.available);
  // Everything not available counts as used, so memory the kernel can reclaim is not shown as
  // taken.
  h.mem_used_pct = used_pct(mem.total - mem.available, mem.total);
  h.disk_total = fmt_bytes(disk.total);
  h.disk_free = fmt_bytes(disk.free);
  h.disk_used_pct = used_pct(disk.used, disk.total);
  return h;
}

// Turns only a netlink failure into 0; another exception would reach the caller.
std::int64_t _count_connected_clients() {
  try {
    return _authorized_set_size();
  } catch (const fw_rules::NetlinkError& e) {
    logging::debug("connected client count failed: {}", e.reason);
    return 0;
  }
}

ClockStatus _read_clock_status_now() {
  if (auto status = clock_from_timedatectl()) return *status;
  if (auto status = clock_from_kernel()) return *status;
  return {std::nullopt, "unknown"};
}

// One status is shared by all callers in the process. The lock is held only to look at it and to
// replace it, so two callers that find it stale may both run the tool, and the later one to finish
// leaves its answer.
ClockStatus read_clock_status() {
  static std::mutex lock;
  static std::optional<std::pair<ClockStatus, double>> cached;  // with its monotonic time
  {
    std::lock_guard guard(lock);
    if (cached) {
      const double age = _monotonic_seconds() - cached->second;
      // A negative age, from a monotonic reading before the kept one, also forces a fresh read;
      // without that check the old status could stay far beyond its time.
      if (age >= 0 && age < CLOCK_STATUS_TTL_S) return cached->first;
    }
  }
  // Read without the lock: timedatectl may take its whole time-out.
  const ClockStatus status = _read_clock_status_now();
  std::lock_guard guard(lock);
  // The age counts from the end of the read, so a slow tool does not use up the status's lifetime.
  cached.emplace(status, _monotonic_seconds());
  return status;
}

NetworkStatus get_network_status() {
  NetworkStatus status;
  status.connected_clients = _count_connected_clients();
  status.system = _system_health();
  status.clock = read_clock_status();
  return status;
}

}  // namespace quillet::quillet_admin
