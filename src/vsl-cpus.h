#ifndef VSL_CPUS_H
#define VSL_CPUS_H

// Number of processors listed in /proc/cpuinfo (at least 1), cached after
// the first call.
int vsl_cpus_count();

// Counts the processor lines of a cpuinfo-formatted file; 0 if it cannot be
// opened. Exposed so the line matching can be tested on sample files.
int vsl_cpus_count_file(const char *path);

#endif
