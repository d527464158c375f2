/* Stand-in: libnuma's numa_node_of_cpu for the SPDK stand-in, whose cores are virtual and take their
 * NUMA nodes from its configuration. Built against a real SPDK, the system's <numa.h> is used. */
#ifndef QORIN_SIM_SPDK_NUMA_H
#define QORIN_SIM_SPDK_NUMA_H

#ifdef __cplusplus
extern "C" {
#endif

/* The node of cpu, or -1 with errno EINVAL for a cpu that is not configured. */
int numa_node_of_cpu(int cpu);

#ifdef __cplusplus
}
#endif

#endif
