/* SPDX-License-Identifier: MIT */
/* A log library whose set-up never returns, as one that waits for a log daemon that never
 * answers: for the tests of the program's deadline before anything else has started. */
#include <unistd.h>

__attribute__((visibility("default"))) void quorl_log_syslog(void)
{
    for (;;)
        pause();
}
