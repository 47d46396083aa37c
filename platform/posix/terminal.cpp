/*
 * Reports whether standard error and standard output are attached to a terminal, through isatty.
 */
#include "platform/terminal.h"

#include <unistd.h>

int Platform_ErrorIsTerminal(void) {
    return isatty(STDERR_FILENO) == 1;
}

int Platform_OutputIsTerminal(void) {
    return isatty(STDOUT_FILENO) == 1;
}
