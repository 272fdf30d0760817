#pragma once
// Who is at the other end of a local socket, as the kernel saw it when the connection was made:
// never what the peer says about itself.
#include <sys/types.h>

#include <algorithm>
#include <vector>

namespace qor::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups

  bool in_group(gid_t group) const {
    return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
  }
};

}  // namespace qor::platform
