#ifndef VSL_CHAN_H
#define VSL_CHAN_H

// The chan tool: has the running daemon join a chan by its passphrase
// (read from standard input, never from the command line), leave chans, or
// list them. Returns the exit status.
int vsl_chan(int argc, char **argv);

#endif
