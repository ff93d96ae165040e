#include "portal/rule_file_watch.h"

#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "portal/rebuild.h"

namespace quillet::quillet_portal {
namespace {

using Steady = std::chrono::steady_clock;

// A burst of changes (a load, a flush by hand) is let end before the look.
constexpr auto SETTLE = std::chrono::milliseconds(200);

// A socket that hears every change to the kernel's nftables objects; -1
// when none can be had (the watch then only looks every few seconds).
int changes_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1U << (NFNLGRP_NFTABLES - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether an element message names the walled garden's set.
bool names_walled_garden(const nlmsghdr& message) {
  const std::size_t header = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
  if (message.nlmsg_len < header) return false;
  const char* at = reinterpret_cast<const char*>(&message) + header;
  std::size_t left = message.nlmsg_len - header;
  while (left >= NLA_HDRLEN) {
    nlattr attr;
    std::memcpy(&attr, at, sizeof attr);
    if (attr.nla_len < NLA_HDRLEN || attr.nla_len > left) return false;
    if ((attr.nla_type & NLA_TYPE_MASK) == NFTA_SET_ELEM_LIST_SET) {
      const std::string_view name(at + NLA_HDRLEN, attr.nla_len - NLA_HDRLEN);
      return name.substr(0, name.find('\0')) == fw_rules::WALLED_GARDEN_SET;
    }
    const std::size_t step = std::min<std::size_t>(NLA_ALIGN(attr.nla_len), left);
    at += step;
    left -= step;
  }
  return false;
}

// Reads what the socket holds; true when it told of a changed table, chain,
// rule or set, or of the walled garden's elements (which the look puts on
// record), or lost some messages. The other elements change while the
// rules run: no sign.
bool drain_definition_changes(int fd) {
  bool changed = false;
  alignas(nlmsghdr) char buffer[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return changed || errno == ENOBUFS;
    auto left = static_cast<unsigned int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if ((message->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
      const int type = message->nlmsg_type & 0xff;
      if (type == NFT_MSG_NEWGEN) continue;
      if ((type != NFT_MSG_NEWSETELEM && type != NFT_MSG_DELSETELEM) || names_walled_garden(*message)) changed = true;
    }
  }
}

}  // namespace

bool _rule_file_watch_pass(RebuildQueue& rebuilds) {
  const std::int64_t looked_ms = clock::span_ms();
  const auto deployed = fw_conf::deployed();
  if (!deployed) return false;
  if (deployed->kernel == std::optional<bool>(true)) rules_found_running(looked_ms);
  // A kernel that cannot be asked is no sign that the rules are gone.
  if (!deployed->kernel.value_or(true)) {
    logging::warning("the kernel does not run the rule file as loaded — loading it again and rebuilding");
    rebuilds.request();
    return true;
  }
  // The kernel runs it but a write failed (a full or read-only /etc): the
  // file alone is tried again.
  if (!deployed->file) fw_conf::write_only();
  return false;
}

RuleFileWatch::RuleFileWatch(RebuildQueue& rebuilds)
    : changes_(changes_socket()), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this, &rebuilds] {
        pthread_setname_np(pthread_self(), "rule-file-watch");
        auto next = Steady::now() + std::chrono::seconds(RULE_FILE_WATCH_SECS);
        while (true) {
          pollfd fds[2] = {{stop_, POLLIN, 0}, {changes_, POLLIN, 0}};
          const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Steady::now());
          const int ready =
              ::poll(fds, changes_ >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
          if (ready < 0 && errno != EINTR) break;
          if (fds[0].revents) break;
          const bool changed = changes_ >= 0 && fds[1].revents && drain_definition_changes(changes_);
          if (!changed && Steady::now() < next) continue;
          if (changed) {
            std::this_thread::sleep_for(SETTLE);
            drain_definition_changes(changes_);
          }
          _rule_file_watch_pass(rebuilds);
          next = Steady::now() + std::chrono::seconds(RULE_FILE_WATCH_SECS);
        }
      }) {}

RuleFileWatch::~RuleFileWatch() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  if (changes_ >= 0) ::close(changes_);
  if (stop_ >= 0) ::close(stop_);
}

}  // namespace quillet::quillet_portal
