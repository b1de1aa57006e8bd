#pragma once
// Which program listens on a local TCP port, as far as this user may see (Linux /proc).
#include <cstdint>
#include <optional>
#include <string>

namespace vessa::extension_bridge {
// The process that listens on a local TCP port, when this user may see it.
struct PortHolder {
  std::string pid;
  std::string name;  // its command name ("vessa-desktop" for this program)
};
std::optional<PortHolder> find_port_holder(std::uint16_t port);

// "port 41234 is held by NAME (process PID)", "port 41234 is held by a program of another user" when
// the listening socket is found but not its process; nullopt when no listener is found.
std::optional<std::string> describe_port_holder(std::uint16_t port);
}  // namespace vessa::extension_bridge
