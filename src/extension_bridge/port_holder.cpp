/*
 * Finds the process behind a listening TCP port in two steps: the kernel's socket tables turn the
 * port into socket inodes, then the descriptor links under /proc/<pid>/fd turn an inode into a
 * process. The search has three outcomes: no listener, a listener without a visible process, and a
 * known process. find_port_holder folds the first two together, while describe_port_holder words
 * them apart for the status shown when the bridge cannot bind.
 */
#include "extension_bridge/port_holder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace vessa::extension_bridge {
namespace {

// Inodes of the sockets listening on `port` in one of /proc/net/tcp or tcp6.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth column; the send and receive queue sizes are joined by a colon and so
    // read as one field.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
    // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 0x1F90, which is
    // 8080.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0") inodes.insert(inode);
  }
}

}  // namespace

namespace {
// The listener's process if found, an empty pid when the socket is found but not its process.
std::optional<PortHolder> holder_of(std::uint16_t port) {
  std::set<std::string> inodes;
  // A listener on an IPv6 socket appears only in tcp6, so both tables feed the same set.
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // With an error code, a descriptor directory this user may not open yields an empty loop
    // instead of an exception, and the search moves on.
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
      // characters, so 14 - 9 = 5 remain, "12345".
      if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
      std::string name;
      std::ifstream comm(process.path() / "comm");
      std::getline(comm, name);
      return PortHolder{pid, name};
    }
  }
  return PortHolder{};
}
}  // namespace

std::optional<PortHolder> find_port_holder(std::uint16_t port) {
  auto holder = holder_of(port);
  if (!holder || holder->pid.empty()) return std::nullopt;
  return holder;
}

std::optional<std::string> describe_port_holder(std::uint16_t port) {
  auto holder = holder_of(port);
  if (!holder) return std::nullopt;
  const std::string prefix = "port " + std::to_string(port) + " is held by ";
  if (holder->pid.empty()) return prefix + "a program of another user";
  return prefix + (holder->name.empty() ? std::string("a program") : holder->name) + " (process " + holder->pid + ")";
}

}  // namespace vessa::extension_bridge
