// The sysfs view of the emulated NVMe drives under the simulated root, in the form the platform
// layer reads: PCI functions (class, numa_node, config, resource0, driver link), each below the
// downstream port of its slot (class, numa_node, config), the drivers "nvme"
// and "qorin-nvme" with their bind and unbind files, and per binding either the operating system's
// classes (nvme, nvme-subsystem, block) or the kernel module's (qv, qv-subsystem).
//
// The bind and unbind files are FIFOs: a write from the platform layer is a message to the stand-in,
// which applies it shortly after (see EmulatedNvmeDrives).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class EmulatedNvmeDrive;

namespace sysfs_writer {

// The PCI function of the drive, without a driver, below the downstream port of its slot (written
// too). 0 or a negative errno.
int write_pci_function(const std::string& root, const EmulatedNvmeDrive& drive);
// What a stand-in that was killed left of its drivers' bindings, as a host that boots has none of
// it: every address link in the two drivers' directories and the kernel module's classes (qv,
// qv-subsystem) with their device nodes (/dev/qpd<N>).
void clear_bindings(const std::string& root);
// The drive's own entries under either driver from an earlier run.
void clear_drive(const std::string& root, const EmulatedNvmeDrive& drive);
// The driver directory with its bind and unbind FIFOs.
int write_driver(const std::string& root, const std::string& driver);
void remove_driver_files(const std::string& root, const std::string& driver);
// Opens the write-only attribute FIFO at `path` for the stand-in to read (and write, so that it
// always has a writer and never reports an end); the file keeps mode 0200. The fd or -errno.
int open_attribute_fifo(const std::string& path);

// The drive bound to "nvme": controller nvme<N>, namespace nvme<N>n1, subsystem nvme-subsys<N>.
int show_nvme(const std::string& root, const EmulatedNvmeDrive& drive);
void hide_nvme(const std::string& root, const EmulatedNvmeDrive& drive);
// The drive bound to "qorin-nvme" as qpd<instance> of subsystem qv-subsys<instance>.
int show_qv(const std::string& root, const EmulatedNvmeDrive& drive, int instance);
void hide_qv(const std::string& root, const EmulatedNvmeDrive& drive, int instance);
// A namespace of a connected remote subsystem: fabric controller nvme<N> (transport, address,
// rescan_controller), namespace nvme<N>n1, subsystem nvme-subsys<N>; no PCI function.
int show_fabric(const std::string& root, const EmulatedNvmeDrive& drive);

// A controller of the host's fabrics stack (a remote subsystem's, or a discovery controller) as
// show_fabric presents it, in pieces: the controller with its subsystem nvme-subsys<index>, its
// namespaces nvme<index>n<nsid> one by one, its state.
struct FabricController {
    int index = 0;
    std::string subsysnqn;
    std::string model;
    std::string serial;
    std::string firmware;
    std::string transport;
    std::string address;   // "traddr=...,trsvcid=..."
    std::string hostnqn;   // empty: not shown
    std::string hostid;
    int cntlid = -1;       // negative: not shown
    std::string state = "live";
};
int show_fabric_controller(const std::string& root, const FabricController& controller);
int show_fabric_namespace(const std::string& root, int index, const EmulatedNvmeDrive& ns);
void hide_fabric_namespace(const std::string& root, int index, uint32_t nsid);
// The controller, its namespaces and its subsystem.
void hide_fabric_controller(const std::string& root, int index);
int set_fabric_state(const std::string& root, int index, const std::string& state);
// Host path of the controller's directory.
std::string fabric_controller_dir(const std::string& root, int index);
// The PCI function itself, as after a surprise removal; the slot's port stays.
void remove_pci_function(const std::string& root, const EmulatedNvmeDrive& drive);

}  // namespace sysfs_writer
