// The installer stand-in: a real installation gets its controller records from its installer, and
// no request of the management API makes one, so on the simulated machine this writes them.
#pragma once

// On the machine of the platform root: when it has no GPU description yet, describes `gpus` GPUs
// (the defaults of GPU 0, 1, ...; a machine keeps the GPUs it was described with) and writes the
// described GPUs' PCI functions in sysfs; then, when the configuration holds no controller record,
// writes one for each of the first two GPUs of the description (controller ids 0 and 1) through the
// configuration library. The number of records written (0 when some existed), or a negative errno
// after a message on standard error. Needs g_shutdown_cleaner for the configuration singleton.
int sim_install_controllers(unsigned gpus = 2);
