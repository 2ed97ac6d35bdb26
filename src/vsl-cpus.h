#ifndef VSL_CPUS_H
#define VSL_CPUS_H

// The number of processors the daemon may use (at least 1), cached after
// the first call: the processors in the process's affinity mask (those in
// /proc/cpuinfo when the mask cannot be read), and no more than a cgroup v2
// cpu.max quota on the process's cgroup or its ancestors allows, rounded
// up. One proof-of-work worker runs on each.
int vsl_cpus_count();

// Counts the processor lines of a cpuinfo-formatted file; 0 if it cannot be
// opened. Exposed so the line matching can be tested on sample files.
int vsl_cpus_count_file(const char *path);

// The number of processors in the calling thread's affinity mask; 0 if it
// cannot be read.
int vsl_cpus_count_affinity();

// The processors that the cpu.max quotas allow the process whose cgroup
// is given by the files `mountinfo` and `cgroup` (normally
// /proc/self/mountinfo and /proc/self/cgroup): the smallest quota divided
// by its period, rounded up, over the cgroup v2 directory of the process
// and its ancestors up to the cgroup2 mount. 0 when nothing limits it or
// the files cannot be read. Exposed for tests on sample trees.
int vsl_cpus_quota_limit(const char *mountinfo, const char *cgroup);

#endif
