#include "vsl-keygen.h"

#include <cstdio>

int vsl_keygen(int, char **)
{
        // Placeholder until the control client exists.
        fprintf(stderr, "vossel-keygen is not available in this build\n");
        return 1;
}
