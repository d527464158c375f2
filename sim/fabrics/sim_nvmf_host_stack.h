// The NVMe host stack of a simulated machine, behind the remote targets' host-stack seam: what
// libnvme does on a real host, done through the machine's interfaces under the platform root.
// Connects write the kernel's option string to DIR/dev/nvme-fabrics and read "instance=N,cntlid=M"
// back; the discovery log is read with Get Log Page 0x70 on the discovery controller's node
// through the NVMe passthrough seam; the topology is DIR/sys as the NVMe sysfs model reads it,
// each controller belonging to the host whose NQN its "hostnqn" attribute shows.
//
// Linking the library registers the stack (qorin_register_machine_nvmf_host_stack), so a daemon
// that runs with a platform root uses it.
#pragma once

#include "server/vd/nvmf_host_stack.h"

#include <memory>
#include <string>

std::shared_ptr<NvmfHostStack> qorin_sim_nvmf_host_stack();

// The kernel's connect option string for these parameters; options at their zero value (and a
// negative type of service) are left to the kernel's defaults.
std::string qorin_sim_nvmf_connect_options(const std::string& subnqn, const std::string& transport,
                                           const std::string& traddr, const std::string& trsvcid,
                                           const std::string& hostnqn, const std::string& hostid,
                                           const NvmfOptions& options);
