/*
 * Converts the PPPoE form values to and from their stored units, finds who holds a VLAN id, and
 * drives the PPPoE unit through systemctl. The date functions rest on a pair of inverse day-count
 * conversions, so an expiry built from a date prints as that same date. The service functions
 * share one command wrapper, and a full state change runs firewall, portal and unit in a fixed
 * order. Nothing is cached here: settings and unit state are read afresh when asked for.
 */
#include "admin/pppoe_sales/pppoe.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <stdexcept>

#include "fw_conf/fw_conf.h"
#include "lan_settings/lan_settings.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "pppoe_server_conf/pppoe_server_conf.h"
#include "pppoe_users/pppoe_users.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

// Expiry dates are kept at this fixed offset, whatever the box's zone.
constexpr std::int64_t EXPIRY_OFFSET_S = 28800;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the very end of the counted year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts days since 1 March: April has month index 1, and (153 + 2) / 5 gives the 31 days of
  // March before it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01, so
  // that date gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
// Inverse of days_from_civil, working in the same March-based years.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // The shift by 146096 makes the division round down for negative counts, which keeps doe within
  // 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days first leaves 365 days per year, so the plain division cannot slip at
  // a year's end.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

// "systemctl <args>" failed: its stderr, else its stdout, trimmed.
std::string failure_text(const command::Result& r) {
  // A command that did not run to its own exit, such as one that timed out, has its reason in
  // error and not in its output.
  if (r.outcome != command::Outcome::Exited) return r.error;
  const std::string err = text::strip(r.err);
  return err.empty() ? text::strip(r.out) : err;
}

}  // namespace

// The rule reload wiped the portal's per-client state; result not needed.
static void restart_portal() { _pppoe_systemctl({"restart", "quillet-portal"}, 20); }

std::int64_t _pppoe_mbps_to_kbps(const std::optional<std::string>& raw) {
  const std::string s = text::strip(raw.value_or(""));
  if (s.empty()) return 0;
  // strtod also reads hexadecimal, which a decimal field must refuse.
  if (s.find_first_of("xX") != std::string::npos) throw pppoe_users::AccountError("rate_invalid");
  char* end = nullptr;
  errno = 0;
  const double mbps = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) throw pppoe_users::AccountError("rate_invalid");
  // Minus infinity ends here as 0, while NaN fails this comparison and is caught by the finiteness
  // test below.
  if (mbps <= 0) return 0;
  const double kbps = mbps * 1000.0;
  if (!std::isfinite(kbps)) throw std::domain_error("cannot convert " + s + " Mbps to kbps");
  // Beyond any cap the store takes, so it refuses it as a bad rate.
  if (kbps >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::nearbyint(kbps));
}

std::optional<std::int64_t> _pppoe_expiry_from_date(const std::optional<std::string>& date_str) {
  const std::string s = text::strip(date_str.value_or(""));
  if (s.empty()) return std::nullopt;
  static const std::regex DATE(R"(([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}))");
  std::smatch m;
  // The longest form the pattern takes is ten characters, so longer text is refused before the
  // regex runs.
  if (s.size() > 10 || !std::regex_match(s, m, DATE)) throw pppoe_users::AccountError("expiry_invalid");
  const std::int64_t y = std::stoll(m[1]);
  const unsigned mo = static_cast<unsigned>(std::stoul(m[2]));
  const unsigned d = static_cast<unsigned>(std::stoul(m[3]));
  // The month range must be tested before days_in_month, which indexes its table with m - 1.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo))
    throw pppoe_users::AccountError("expiry_invalid");
  // Traced for 1970-01-01: day 0 plus 86399 seconds minus 28800 gives 57599.
  return days_from_civil(y, mo, d) * 86400 + 86399 - EXPIRY_OFFSET_S;
}

std::string _pppoe_date_str(const db::Value& expires_at) {
  // Stays 0 for a value that is neither text nor readable as an integer, and so ends as the empty
  // string.
  std::int64_t t = 0;
  if (expires_at.type() == db::Value::Type::Text) {
    const auto n = text::read_int(*expires_at.as_text());
    if (!n || !n->fits) return "";
    t = n->value;
  } else if (const auto n = expires_at.as_int()) {
    t = *n;
  }
  if (t == 0) return "";
  // Years 1 to 9999 only, as a date can be written with four digits.
  constexpr std::int64_t MIN_T = -62135596800 - EXPIRY_OFFSET_S, MAX_T = 253402300799 - EXPIRY_OFFSET_S;
  if (t < MIN_T || t > MAX_T) return "";
  const std::int64_t local = t + EXPIRY_OFFSET_S;
  // Rounds down, so local second -1 belongs to day -1, 1969-12-31, and not to day 0.
  const Civil c = civil_from_days(local >= 0 ? local / 86400 : (local - 86399) / 86400);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return buf;
}

std::string kbps_as_mbps(std::int64_t kbps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(kbps) / 1000);
  return buf;
}

std::string kbps_display(std::int64_t kbps) { return kbps <= 0 ? "Unlimited" : kbps_as_mbps(kbps) + " Mbps"; }

std::optional<std::int64_t> _mgmt_vlan_id() {
  try {
    const std::string iface = lan_settings::effective_lan_iface();
    // The tag is what follows the last dot, so eth0.20 gives 20 and a name without a dot counts as
    // untagged.
    const auto dot = iface.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const auto n = text::read_int(iface.substr(dot + 1));
    if (!n || !n->fits) return std::nullopt;
    return n->value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> _vlan_conflict_label(std::int64_t vid, bool ignore_pppoe, bool ignore_subs) {
  // The first holder found is the one named, so the order of these checks decides the label when
  // an id has two holders.
  if (_mgmt_vlan_id() == vid) return "the management LAN";
  if (vid == lan_settings::MGMT_VLAN_ID) return "the reserved management VLAN (the LAN fallback needs it)";
  if (!ignore_subs && remote_units::get(vid)) return "sub-vendo " + std::to_string(vid);
  if (!ignore_pppoe) {
    const auto v = settings_store::get("pppoe_vlan_id");
    std::optional<std::int64_t> pppoe_vid;
    if (v && v->is_int()) pppoe_vid = v->integer();
    if (v && v->is_text())
      if (const auto n = text::read_int(v->text()); n && n->fits) pppoe_vid = n->value;
    if (pppoe_vid == vid) return "the PPPoE segment";
  }
  return std::nullopt;
}

OpResult _pppoe_systemctl(const std::vector<std::string>& args, int timeout_s) {
  command::Argv argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = command::run(argv, std::chrono::seconds(timeout_s));
  if (r.ok()) return OpResult::success();
  return OpResult::failure(failure_text(r));
}

bool _pppoe_service_active() {
  const auto r = command::run({"systemctl", "is-active", PPPOE_UNIT}, std::chrono::seconds(8));
  return r.ok() && text::strip(r.out) == "active";
}

void _pppoe_signal_reload() {
  if (!_pppoe_service_active()) return;
  // Only the daemon: a SIGHUP to every process of the unit would also end
  // each pppd, and with it every customer's PPPoE link.
  const auto r =
      command::run({"systemctl", "kill", "--kill-who=main", "-s", "HUP", PPPOE_UNIT}, std::chrono::seconds(8));
  // A kill that ran and exited with an error stays silent; a warning is for one that did not
  // finish.
  if (r.outcome != command::Outcome::Exited) logging::warning("pppoe SIGHUP failed: {}", r.error);
}

OpResult _apply_pppoe_state(bool enabled) {
  if (enabled) {
    // A firewall failure returns before the unit is touched, leaving it in its previous state.
    if (const auto fw = fw_conf::write_and_reload(); !fw.ok) return OpResult::failure("nft: " + fw.error);
    restart_portal();
    _pppoe_systemctl({"enable", PPPOE_UNIT});
    // Starting a unit that already runs does nothing, so a running one is restarted to take up
    // changed settings.
    const std::string action = _pppoe_service_active() ? "restart" : "start";
    if (const auto r = _pppoe_systemctl({action, PPPOE_UNIT}); !r.ok)
      return OpResult::failure("service " + action + ": " + r.error);
    return OpResult::success();
  }
  _pppoe_systemctl({"disable", PPPOE_UNIT});
  _pppoe_systemctl({"stop", PPPOE_UNIT});
  // The VLAN profile goes after the stop request, and the firewall is rewritten last; if that
  // fails, the portal is not restarted.
  pppoe_server_conf::remove_vlan_profile();
  if (const auto fw = fw_conf::write_and_reload(); !fw.ok) return OpResult::failure("nft: " + fw.error);
  restart_portal();
  return OpResult::success();
}

}  // namespace quillet::quillet_admin
