/*
 * Collects the client addresses of active vouchers and grants and sends each one an empty
 * datagram, which makes the kernel resolve the neighbour. The set passed between the two steps
 * holds an address once even if several rows share it. A database error ends in a debug line, an
 * unusable address is passed over.
 */
#include "session/client_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/db.h"
#include "platform/logging.h"

namespace quillet::quillet_session {

std::set<std::string> _active_client_ips() {
  std::set<std::string> ips;
  try {
    auto conn = db::open_db(true);
    // Addresses go in row by row, so if the second table's query fails, those of the first are
    // still returned.
    for (const char* table : {"vouchers", "client_grants"}) {
      for (const auto& row : conn->execute(std::string("SELECT client_ip FROM ") + table +
                                           " WHERE status='active' AND client_ip IS NOT NULL AND client_ip != ''")
                                 .fetchall())
        if (const auto ip = row.get_text("client_ip")) ips.insert(*ip);
    }
    conn->close();
  } catch (const std::exception& e) {
    logging::debug("active client-ip list failed: {}", e.what());
  }
  return ips;
}

void _probe_clients(const std::set<std::string>& ips) {
  for (const auto& ip : ips) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) continue;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Unreachable, refused or would block: the send itself was the point.
    (void)sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    close(fd);
  }
}

}  // namespace quillet::quillet_session
