// Whether a loopback port is served by a given process (or one it started).
//
// A test picks a free port, closes it and starts a server on it; between the
// close and the server's bind another process can take the port, and the
// port then answers for a server that is not ours. Asking the kernel who
// holds the listening socket tells the two apart.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::sdk::s3test {

// The inode of the socket listening on 127.0.0.1:`port`, or an empty string.
inline std::string listening_socket_inode(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == wanted && state == "0A") return inode;
  }
  return {};
}

inline pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// True when the socket listening on 127.0.0.1:`port` belongs to `pid` or to
// one of its descendants.
inline bool port_served_by(pid_t pid, int port) {
  namespace fs = std::filesystem;
  const std::string inode = listening_socket_inode(port);
  if (inode.empty()) return false;
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() != target) continue;
      for (pid_t p = static_cast<pid_t>(std::stol(name)); p > 1; p = parent_of(p)) {
        if (p == pid) return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace orvane::sdk::s3test
