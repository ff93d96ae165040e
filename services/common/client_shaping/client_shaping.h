#pragma once

// A paying device's data plane: the firewall mark its frames and their
// connections carry (from any address), which selects its classes, its
// tethering counters, and its download and upload classes. Each is put in
// for the address it connected from; the kernel holds all of it and it is
// found again from that address alone.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fw_rules/fw_rules.h"
#include "shaper/shaper.h"

namespace quillet::client_shaping {

// False for no address: nothing, "" or "unknown" (a connection without a peer).
bool has_address(const std::optional<std::string>& client_ip);
// The interface a client of this segment is served on: the segment's VLAN
// interface, or the primary LAN for none. Lookups and shaping agree on it.
std::string client_iface(const std::optional<int>& vlan);

// Installs (or installs again) the mark of the device with this MAC, its
// counters and classes with the per-client caps of its segment, for the
// address. Firewall failures are logged and the later steps still done; an
// address that is no IPv4 text throws shaper::ShaperError before anything
// is installed.
void _apply_shaping(const std::string& mac, const std::optional<std::string>& client_ip);
// Whether the client has its mark rule and every class _apply_shaping
// gives it, and whether it has any class, asked of the kernel without a
// process (a class is due only on an interface that carries a tree). No
// value when it could not be asked. The counters are not asked after: they
// only inform the operator.
std::optional<bool> is_shaped(const std::optional<std::string>& client_ip);
std::optional<bool> has_client_class(const std::optional<std::string>& client_ip);
// A connect's whole data plane in one nft run and one tc batch: the MAC
// into the authorized set for the presence window and the address's mark
// and counters, then its classes as _apply_shaping installs them;
// once_admitted runs between the two. False, with nothing changed and
// once_admitted not run, when nft refuses or the address's shaping cannot
// be worked out: the caller then takes the steps one by one and reports
// each failure as they do.
bool _admit(const std::string& mac, const std::optional<std::string>& client_ip,
            const std::function<void()>& once_admitted);
// nft's refusal of a device's mark rule, told apart from its MAC's.
class MarkRuleRefused : public fw_rules::FwRulesError {
 public:
  explicit MarkRuleRefused(const fw_rules::FwRulesError& e) : fw_rules::FwRulesError(e) {}
};
// The same steps one by one, for when nft refused them as one change: the
// mark rule (and the counters when nft takes them), then the MAC into the
// authorized set, then once_admitted and the classes. A device is let
// through only with its mark rule, which holds its upload to its class:
// throws MarkRuleRefused when nft refuses the mark rule, FwRulesError when
// it refuses the MAC, a mark rule it put in for a device not let through
// taken out again.
void _admit_step_by_step(const std::string& mac, const std::optional<std::string>& client_ip,
                         const std::function<void()>& once_admitted);
// A logout's the same way: the MAC out of the set, the address's mark and
// counters, then its classes; once_removed runs between the two. False as
// _admit.
bool _dismiss(const std::string& mac, const std::optional<std::string>& client_ip,
              const std::function<void()>& once_removed);
// A rebuild's whole client data plane, in one nft transaction and at most
// two tc batches however many devices: the run-time chains emptied with
// every device's mark rule and counters put back at its address, the MACs
// of those admitted into the authorized set for the presence window, and
// the classes of the minors in installed that no device keeps removed;
// the devices' own classes are left to the caller (shaper::
// set_client_classes), which need not hold off the connects meanwhile.
// Each device's shaping is worked out before any tool runs (a setting that
// cannot be read throws, with nothing changed); a second device at an
// address already taken is not shaped there. When nft refuses the
// transaction, the chains are reset and each device's steps taken one by
// one, each failure logged.
struct RebuiltDevice {
  std::string mac;
  std::string ip;
  bool admit = false;
};
struct Reshaped {
  std::set<std::string> admitted;
  std::vector<shaper::ClientCaps> classes;
};
Reshaped _reshape_all(const std::vector<RebuiltDevice>& devices, const std::set<std::int64_t>& installed);
// Removes them again; a client without them is no error.
void _remove_shaping(const std::optional<std::string>& client_ip);
// The firewall part of that: the address's mark rule and counters, in one
// transaction when nft takes it, else one by one; failures are logged.
void remove_client_rules(const std::string& ip);

}  // namespace quillet::client_shaping
