/*
 * Runs one of several tools from a single executable, chosen by the last path component of the
 * name it was started under. The chosen tool gets the argument vector unchanged, and its return
 * value becomes the exit status.
 */
#include "vsl-chan.h"
#include "vsl-daemon.h"
#include "vsl-keygen.h"
#include "vsl-sendmail.h"
#include "vsl-subscribe.h"
#include "vsl-util.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
        vsl_install_new_handler();

        // A process may be started with an empty argument vector; it then
        // has no name to be known by.
        const char *name = argc > 0 && argv[0] ? argv[0] : "";
        // Started as "/usr/bin/vossel-chan", `base` is "vossel-chan"; a name without a slash is
        // compared whole.
        const char *slash = strrchr(name, '/');
        const char *base = slash ? slash + 1 : name;

        if (!strcmp(base, "vossel-sendmail"))
                return vsl_sendmail(argc, argv);
        if (!strcmp(base, "vossel-mailq"))
                return vsl_mailq(argc, argv);
        if (!strcmp(base, "vossel-keygen"))
                return vsl_keygen(argc, argv);
        if (!strcmp(base, "vossel-subscribe"))
                return vsl_subscribe(argc, argv);
        if (!strcmp(base, "vossel-chan"))
                return vsl_chan(argc, argv);
        if (!strcmp(base, "vossel"))
                return vsl_daemon(argc, argv);

        // An empty name ends up here too, since it equals none of the tool names.
        fprintf(stderr, "Unknown executable name \u201c%s\u201d\n", name);
        return 1;
}
