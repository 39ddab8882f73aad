// The limits that follow the machine's size follow the CPUs this process
// may run on (its affinity), not the CPUs the machine has: the report
// pool's size and the batch's second stages at once.
#include <sched.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/kxcpuinfo.h"
#include "src/daemon/workers.h"
#include "src/report/run/pool.h"

namespace {

struct limits {
  bool pinned = false;
  int usable = 0;
  unsigned pool = 0;
  int batch = 0;
};

// The limits as a thread pinned to the first `cpus` CPUs of this
// process's mask sees them (sched_getaffinity reads the calling thread's).
limits pinned_to(int cpus) {
  limits l;
  std::thread t([&] {
    cpu_set_t all, some;
    CPU_ZERO(&all);
    CPU_ZERO(&some);
    if (sched_getaffinity(0, sizeof all, &all) != 0) return;
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &some);
        taken++;
      }
    if (taken != cpus || sched_setaffinity(0, sizeof some, &some) != 0) return;
    l.pinned = true;
    l.usable = kxcpuinfo_usable_cpus();
    l.pool = report_pool::process_size();
    l.batch = batch_second_stage_limit();
  });
  t.join();
  return l;
}

TEST(CpuLimits, FollowTheAffinityMask) {
  const char *old = getenv("KX_REPORT_POOL_THREADS");
  const std::string saved = old ? old : "";
  unsetenv("KX_REPORT_POOL_THREADS");
  for (int cpus : {1, 2}) {
    const limits l = pinned_to(cpus);
    if (!l.pinned) continue;  // a machine (or mask) of one CPU
    EXPECT_EQ(l.usable, cpus);
    EXPECT_EQ(l.pool, static_cast<unsigned>(cpus));
    EXPECT_EQ(l.batch, cpus);
  }
  EXPECT_GE(kxcpuinfo_usable_cpus(), 1);
  EXPECT_GE(batch_second_stage_limit(), 1);
  EXPECT_LE(batch_second_stage_limit(), 256);
  if (old) setenv("KX_REPORT_POOL_THREADS", saved.c_str(), 1);
}

}  // namespace
