#include "vsl-save-message.h"

void vsl_save_message(time_t, const vsl_key *, const char *, const vsl_key *,
                      const vsl_blob *, FILE *)
{
}
