/*
 * Brings the segment interfaces up, then rewrites the dnsmasq and nftables configuration; both
 * rewrites are tried and logged before an error is returned.
 */
#include "remote_units_rebuild/remote_units_rebuild.h"

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_conf/fw_conf.h"
#include "platform/logging.h"
#include "remote_units/remote_units.h"

namespace quillet::remote_units {

namespace {
const logging::Logger log("common.remote_units");
}  // namespace

OpResult rebuild_all() {
  // Segments that fail to come up are logged in there and do not change this result.
  reconcile();
  const OpResult dns = dnsmasq_writer::write_and_reload();
  if (!dns.ok) log.warning("rebuild_all: dnsmasq rewrite failed: {}", dns.error);
  const OpResult nft = fw_conf::write_and_reload();
  if (!nft.ok) log.warning("rebuild_all: nft rewrite failed: {}", nft.error);
  if (!dns.ok) return OpResult::failure("dnsmasq: " + dns.error);
  if (!nft.ok) return OpResult::failure("nft: " + nft.error);
  return OpResult::success();
}

}  // namespace quillet::remote_units
