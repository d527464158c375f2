// Controls of the SPDK stand-in for tests.
#pragma once

// The next `after` spdk_zmalloc calls succeed, every later one fails; negative never fails.
void sim_spdk_fail_allocs_after(int after);
long sim_spdk_live_allocs();
