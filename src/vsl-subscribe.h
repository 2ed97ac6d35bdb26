#ifndef VSL_SUBSCRIBE_H
#define VSL_SUBSCRIBE_H

// The subscribe tool: subscribes the running daemon to the broadcasts of
// addresses, unsubscribes it, or lists its subscriptions. Returns the exit
// status.
int vsl_subscribe(int argc, char **argv);

#endif
