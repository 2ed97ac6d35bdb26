#ifndef VSL_KEYGEN_H
#define VSL_KEYGEN_H

// The keygen tool: asks the running daemon for a new key and prints its
// address. Returns the exit status.
int vsl_keygen(int argc, char **argv);

#endif
