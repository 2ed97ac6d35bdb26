#include "vsl-sendmail.h"

#include <cstdio>

int vsl_sendmail(int, char **)
{
        // Placeholder until the control client exists.
        fprintf(stderr, "vossel-sendmail is not available in this build\n");
        return 1;
}
