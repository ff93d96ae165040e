// The HTB trees: one download tree per segment interface and the shared
// upload tree on the WAN port.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <tuple>

#include "lan_settings/lan_settings.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/log.h"
#include "shaper/shaper.h"

namespace quillet::shaper {
namespace {

const db::Value& vlan_of(const remote_units::SegmentRecord& rec) {
  static const db::Value none;
  const auto it = rec.find("vlan");
  return it == rec.end() ? none : it->second;
}

std::string shown(const db::Value& v) { return v.as_text().value_or("None"); }

// The segment's own cap for key (its stored override when valid), else total.
std::int64_t segment_cap(const remote_units::SegmentRecord& rec, const std::string& key, std::int64_t total) {
  const remote_units::CapDefaults defaults{{key, db::Value(total)}};
  return remote_units::bandwidth_for_vlan(vlan_of(rec), defaults, rec).at(key);
}

// The HTB classes of iface: class id to parent ("1:" for the root's own).
std::map<std::string, std::string> class_parents(const std::string& iface) {
  static const std::regex pattern(R"(class htb (1:[0-9a-f]+) (?:root|parent (1:[0-9a-f]*)))");
  std::map<std::string, std::string> out;
  const std::string text = _run_tc({"class", "show", "dev", iface});
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : ROOT_HANDLE;
  return out;
}

// Makes iface carry the root and the total class with rate and ceil total,
// changing an existing tree in place: deleting a root drops what it has
// queued, and every client class with it. Returns the classes the tree had
// before, empty for a new root.
std::map<std::string, std::string> build_root(const std::string& iface, const std::string& total) {
  _segment_before_queueing(iface);
  std::map<std::string, std::string> before;
  if (_run_tc({"qdisc", "show", "dev", iface}).find("qdisc htb 1: root") != std::string::npos) {
    before = class_parents(iface);
  } else {
    // HTB refuses to change a root, so another root is deleted (the
    // kernel's own cannot be, and the new root takes its place).
    _run_tc({"qdisc", "del", "dev", iface, "root"}, true);
    _run_tc({"qdisc", "add", "dev", iface, "root", "handle", "1:", "htb", "default", DEFAULT_MINOR_HEX});
  }
  _run_tc({"class", "replace", "dev", iface, "parent", ROOT_HANDLE, "classid", PARENT_CLASS_ID, "htb", "rate", total,
           "ceil", total});
  return before;
}

// Puts class_id under parent; a class already there is changed in place,
// keeping its queue and counters. A class never moves to another parent:
// it goes and comes back there. extra: further HTB parameters.
void put_class(const std::string& iface, const std::map<std::string, std::string>& before,
               const std::string& class_id, const std::string& parent, const std::string& rate,
               const std::string& ceil, const std::vector<std::string>& extra = {}) {
  const auto existing = before.find(class_id);
  if (existing != before.end() && existing->second != parent)
    _run_tc({"class", "del", "dev", iface, "classid", class_id}, true);
  std::vector<std::string> args{"class", "replace", "dev",  iface, "parent", parent, "classid",
                                class_id, "htb",    "rate", rate,  "ceil",   ceil};
  args.insert(args.end(), extra.begin(), extra.end());
  _run_tc(args);
}

// Deletes a fair-share parent no remote unit has any more, its clients first.
void remove_upload_parent(const std::string& parent_id, const std::map<std::string, std::string>& tree) {
  std::vector<std::vector<std::string>> removals;
  for (const auto& [id, parent] : tree)
    if (parent == parent_id) removals.push_back({"class", "del", "dev", WAN_IFACE, "classid", id});
  removals.push_back({"class", "del", "dev", WAN_IFACE, "classid", parent_id});
  for (const auto& args : removals) {
    try {
      _run_tc(args, true);
    } catch (const ShaperError& e) {
      log.warning("tc removal of {} on {} failed: {}", args.back(), WAN_IFACE, e.what());
    }
  }
}

// The guaranteed rate of the box class under a segment total.
std::int64_t box_rate_kbps(std::int64_t total_down_kbps) {
  return std::max(total_down_kbps / BOX_SHARE_DIVISOR, CLIENT_RATE_FLOOR_KBPS);
}

}  // namespace

// Nothing leaves a segment's interface above its total. Unclassified
// traffic (walled-garden downloads to unpaid devices, a unit's controller)
// borrows there as a customer does, guaranteed no more. The box's own
// answers to devices that do not pay (portal pages, probes, DNS, DHCP) have
// a class of their own there, guaranteed a twentieth of the total so that they
// still flow when the customers fill the segment, and borrowing only what
// the payers leave. What the box sends a payer is the payer's: the firewall
// leaves it to the payer's filter.
void _build_download_tree(const std::string& iface, std::int64_t total_down_kbps) {
  const std::string rate = _kbps_to_kbit(static_cast<double>(total_down_kbps));
  const std::string box_rate = _kbps_to_kbit(static_cast<double>(box_rate_kbps(total_down_kbps)));
  const auto before = build_root(iface, rate);
  put_class(iface, before, DEFAULT_CLASS_ID, PARENT_CLASS_ID, CLIENT_RATE_FLOOR_KBIT, rate);
  put_class(iface, before, BOX_CLASS_ID, PARENT_CLASS_ID, box_rate, rate, {"prio", BOX_CLASS_PRIO});
  _build_box_queue(iface, total_down_kbps);
}

// The two kinds of answer under one top class that may send the whole total
// (only the box class above decides how much leaves), each guaranteed its
// part of the box class's rate and borrowing the rest, the needs first. A
// u32 filter picks the kind by protocol and source port and hashes on the
// destination MAC's last octet (the frame's header is there when the box
// sends) into the kind's device classes, each with its own FIFO. Device
// classes are guaranteed next to nothing, so that their kind decides when
// they send. What is no IPv4 packet goes straight through. A queue already
// there keeps its filters (the kernel changes neither an HTB below another
// nor a hash table) and has its classes changed in place; a queue of
// another layout is made anew.
void _build_box_queue(const std::string& iface, std::int64_t total_down_kbps) {
  const std::string rate = _kbps_to_kbit(static_cast<double>(total_down_kbps));
  const std::int64_t box_kbps = box_rate_kbps(total_down_kbps);
  const std::int64_t needs_kbps = std::max(box_kbps * BOX_NEEDS_QUARTERS / 4, CLIENT_RATE_FLOOR_KBPS);
  const std::int64_t other_kbps = std::max(box_kbps - needs_kbps, CLIENT_RATE_FLOOR_KBPS);
  const auto class_id = [](std::int64_t minor) { return fmt::format("{}{:x}", BOX_QUEUE_HANDLE, minor); };
  bool exists = _run_tc({"qdisc", "show", "dev", iface, "parent", BOX_CLASS_ID})
                    .find(std::string("qdisc htb ") + BOX_QUEUE_HANDLE) != std::string::npos;
  if (exists && _run_tc({"class", "show", "dev", iface, "classid", class_id(BOX_OTHER_MINOR)})
                        .find("parent " + class_id(BOX_QUEUE_TOP_MINOR) + " ") == std::string::npos) {
    _run_tc({"qdisc", "del", "dev", iface, "parent", BOX_CLASS_ID}, true);
    exists = false;
  }
  const std::vector<std::string> at{"dev", iface, "parent", BOX_QUEUE_HANDLE};
  const auto command = [&at](const std::string& verb, std::vector<std::string> rest) {
    std::vector<std::string> out{verb, "replace"};
    if (verb == "filter") out[1] = "add";
    out.insert(out.end(), at.begin(), at.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  std::vector<std::vector<std::string>> commands;
  if (!exists) {
    commands.push_back({"qdisc", "replace", "dev", iface, "parent", BOX_CLASS_ID, "handle", BOX_QUEUE_HANDLE, "htb"});
    for (const auto kind : {BOX_NEEDS_MINOR, BOX_OTHER_MINOR})
      commands.push_back(command(
          "filter", {"protocol", "ip", "prio", "1", "handle", fmt::format("{:x}:", kind), "u32", "divisor", "256"}));
    const std::vector<std::string> hash{"hashkey", "mask", "0x000000ff", "at", "-12", "link"};
    for (const auto& [protocol, port] : BOX_NEEDS_PORTS) {
      std::vector<std::string> rest{"protocol", "ip",       "prio",  "1",    "u32",  "ht",
                                    "800::",    "match",    "ip",    "protocol",     protocol,
                                    "0xff",     "match",    "ip",    "sport", std::to_string(port), "0xffff"};
      rest.insert(rest.end(), hash.begin(), hash.end());
      rest.push_back(fmt::format("{:x}:", BOX_NEEDS_MINOR));
      commands.push_back(command("filter", rest));
    }
    std::vector<std::string> rest{"protocol", "ip", "prio", "1", "u32", "ht", "800::", "match", "u32", "0", "0"};
    rest.insert(rest.end(), hash.begin(), hash.end());
    rest.push_back(fmt::format("{:x}:", BOX_OTHER_MINOR));
    commands.push_back(command("filter", rest));
  }
  commands.push_back({"class", "replace", "dev", iface, "parent", BOX_QUEUE_HANDLE, "classid",
                      class_id(BOX_QUEUE_TOP_MINOR), "htb", "rate", rate, "ceil", rate});
  for (const auto& [kind, kbps, prio] : {std::tuple{BOX_NEEDS_MINOR, needs_kbps, "0"},
                                          std::tuple{BOX_OTHER_MINOR, other_kbps, "1"}}) {
    commands.push_back({"class", "replace", "dev", iface, "parent", class_id(BOX_QUEUE_TOP_MINOR), "classid",
                        class_id(kind), "htb", "rate", _kbps_to_kbit(static_cast<double>(kbps)), "ceil", rate,
                        "prio", prio});
    for (int octet = 0; octet < 256; ++octet) {
      const std::string device = class_id(kind << 8 | octet);
      commands.push_back({"class", "replace", "dev", iface, "parent", class_id(kind), "classid", device, "htb",
                          "rate", "8bit", "ceil", rate, "prio", prio, "quantum", BOX_QUEUE_QUANTUM});
      if (!exists)
        commands.push_back(command("filter", {"protocol", "ip", "prio", "1", "u32", "ht",
                                              fmt::format("{:x}:{:x}:", kind, octet), "match", "u32", "0", "0",
                                              "flowid", device}));
    }
  }
  for (const auto& failed : _run_tc_batch(commands))
    if (failed) throw ShaperError(*failed);
}

void _segment_before_queueing(const std::string& iface) {
  const auto r = command::run({IP_BIN, "link", "set", "dev", iface, "gso_max_segs", "1"}, std::chrono::seconds(5));
  if (r.ok() || r.err.find("Cannot find device") != std::string::npos) return;
  log.warning("gso_max_segs on {} not set: {}", iface, text::strip(r.err + r.error));
}

// What the box sends to the WAN shares the upload total with the customers:
// its default class is guaranteed no more than a customer and borrows the rest.
void _build_upload_tree(std::int64_t total_up_kbps, const std::vector<remote_units::SegmentRecord>& subs) {
  const std::string total = _kbps_to_kbit(static_cast<double>(total_up_kbps));
  const auto before = build_root(WAN_IFACE, total);
  put_class(WAN_IFACE, before, DEFAULT_CLASS_ID, PARENT_CLASS_ID, CLIENT_RATE_FLOOR_KBIT, total);
  const auto num_vendos = static_cast<std::int64_t>(subs.size()) + 1;
  const std::int64_t share = std::max(total_up_kbps / num_vendos, CLIENT_RATE_FLOOR_KBPS);
  std::set<std::string> parents;
  for (const auto& rec : subs) {
    const std::int64_t idx = remote_units::vendo_index_for_vlan(vlan_of(rec));
    const std::string parent_id = _vendo_parent_id(idx);
    parents.insert(parent_id);
    const std::int64_t seg_up = segment_cap(rec, "total_up_kbps", total_up_kbps);
    const std::int64_t parent_ceil = std::min(seg_up, total_up_kbps);
    const std::int64_t parent_rate = std::min(share, parent_ceil);
    try {
      _run_tc({"class", "replace", "dev", WAN_IFACE, "parent", PARENT_CLASS_ID, "classid", parent_id, "htb", "rate",
               _kbps_to_kbit(static_cast<double>(parent_rate)), "ceil",
               _kbps_to_kbit(static_cast<double>(parent_ceil))},
              true);
    } catch (const ShaperError& e) {
      log.warning("tc upload parent for vendo {} (vlan {}) failed: {}", idx, shown(vlan_of(rec)), e.what());
    }
  }
  for (const auto& [id, parent] : before) {
    const auto minor = std::stoll(id.substr(2), nullptr, 16);
    if (parent == PARENT_CLASS_ID && (minor & 0xff) == 0 && !parents.count(id)) remove_upload_parent(id, before);
  }
}

void setup_root_qdiscs(std::int64_t total_down_kbps, std::int64_t total_up_kbps) {
  // Trees built on the default LAN, or without the segments, would shape
  // the wrong port and drop the segments' upload parents: what cannot be
  // read leaves every tree as it is.
  const auto read = remote_units::read_all();
  if (!read) {
    log.error("tc setup: the segments could not be read — the trees stay as they are");
    return;
  }
  const std::vector<remote_units::SegmentRecord>& subs = *read;
  std::string lan_if;
  try {
    lan_if = lan_settings::read_lan().state.effective;
  } catch (const settings_store::ReadError& e) {
    log.error("tc setup: {} — the trees stay as they are", e.what());
    return;
  }
  try {
    _build_download_tree(lan_if, total_down_kbps);
    log.info("tc download tree on {}: total_down={} kbps", lan_if, total_down_kbps);
  } catch (const ShaperError& e) {
    log.error("tc download setup on {} failed: {}", lan_if, e.what());
  }

  for (const auto& rec : subs) {
    const std::string iface = remote_units::vlan_iface(vlan_of(rec));
    const std::int64_t seg_down = segment_cap(rec, "total_down_kbps", total_down_kbps);
    try {
      _build_download_tree(iface, seg_down);
      log.info("tc download tree on {} (vlan {}): total_down={} kbps", iface, shown(vlan_of(rec)), seg_down);
    } catch (const ShaperError& e) {
      log.error("tc download setup on {} (vlan {}) failed: {}", iface, shown(vlan_of(rec)), e.what());
    }
  }

  try {
    _build_upload_tree(total_up_kbps, subs);
    log.info("tc upload tree on {}: total_up={} kbps, remote_units={}", WAN_IFACE, total_up_kbps, subs.size());
  } catch (const ShaperError& e) {
    log.error("tc upload setup on {} failed: {}", WAN_IFACE, e.what());
  }
}

void tear_down_qdiscs() {
  std::vector<std::string> ifaces;
  const auto add = [&ifaces](const std::string& iface) {
    if (std::find(ifaces.begin(), ifaces.end(), iface) == ifaces.end()) ifaces.push_back(iface);
  };
  add(LAN_IFACE);
  add(_primary_lan_iface());
  add(WAN_IFACE);
  try {
    for (const auto& rec : remote_units::list_all()) add(remote_units::vlan_iface(vlan_of(rec)));
  } catch (const std::exception& e) {
    log.warning("tc teardown: sub-vendo read failed: {}", e.what());
  }
  for (const auto& iface : ifaces) {
    try {
      _run_tc({"qdisc", "del", "dev", iface, "root"}, true);
    } catch (const ShaperError& e) {
      log.warning("tc teardown on {} failed: {}", iface, e.what());
    }
  }
}

bool is_initialized(const std::optional<std::string>& iface) {
  const std::string dev = iface ? *iface : _primary_lan_iface();
  try {
    return _run_tc({"qdisc", "show", "dev", dev}).find("htb 1:") != std::string::npos;
  } catch (const ShaperError&) {
    return false;
  }
}

}  // namespace quillet::shaper
