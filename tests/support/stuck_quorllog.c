/* SPDX-License-Identifier: MIT */
/* A log library whose set-up never returns, as one that waits for a log daemon that never
 * answers: for the tests of the program's deadline before anything else has started. Where
 * BRANDINFO_STUCK_READY names a file, it makes it first: a test then knows that the program is in
 * its log's set-up, whatever runs it (an emulator or valgrind, which catch every signal). */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((visibility("default"))) void quorl_log_syslog(void)
{
    const char* ready = getenv("BRANDINFO_STUCK_READY");
    if (ready != NULL)
        (void)close(open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (;;)
        pause();
}
