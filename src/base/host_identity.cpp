// Identity of this host for the login request: the host name and the device information
// (host name, MAC address and fixed texts). Entered by the thread that logs in and by
// whoever builds a task id or a sender id.
#include <ace/OS_NS_netdb.h>
#include <ace/OS_NS_unistd.h>

#include <cstdio>
#include <new>

#include "Login.pb.h"
#include "base/base_utilities.h"

namespace com::tazq::wyq::gateway {

namespace {

// Host names are read into a zero-filled buffer one character longer than the system
// allows, so the text is NUL-terminated whatever its length; callers then cut it.
constexpr std::size_t kHostNameBufferChars = 512;

std::string ReadMacAddress() {
  ACE_OS::macaddr_node_t node{};
  if (ACE_OS::getmacaddress(&node) != 0) return std::string();
  char text[3 * sizeof(node.node)] = {};
  std::snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", node.node[0], node.node[1],
                node.node[2], node.node[3], node.node[4], node.node[5]);
  return text;
}

}  // namespace

std::string get_host_name(std::size_t max_chars) {
  char buffer[kHostNameBufferChars] = {};
  // One character stays NUL even when the name fills the rest.
  if (ACE_OS::hostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
  buffer[sizeof(buffer) - 1] = '\0';
  std::string name(buffer);
  if (name.size() > max_chars) name.resize(max_chars);
  return name;
}

::com::tazq::wyq::nembrix::model::DeviceInfo* create_allocated_device_info() {
  auto* info = new (std::nothrow)::com::tazq::wyq::nembrix::model::DeviceInfo();
  if (info == nullptr) return nullptr;
  info->set_deviceid(get_host_name(kHostNameBufferChars - 1));
  info->set_devicemac(ReadMacAddress());
  info->set_deviceharddisk("harddisk");
  info->set_devicecpu("cpu");
  info->set_cellphonenumber("cellphonenumber");
  info->set_cellphoneimei("cellphoneimei");
  return info;
}

}  // namespace com::tazq::wyq::gateway
