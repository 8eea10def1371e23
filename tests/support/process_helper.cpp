// Started by the process inspection tests: "run" lives until killed (or
// 30 s pass, so a crashed test leaves nothing behind), "exit" ends at once,
// "nodump" runs like "run" but forbids others to read its executable,
// "terminate TEXT" ends every process whose path holds TEXT and exits 0,
// showing that it was not among them.
#include "process_enumerator.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    if (std::strcmp(argv[1], "exit") == 0)
        return 0;
    if (std::strcmp(argv[1], "terminate") == 0) {
        if (argc < 3)
            return 2;
        terminate_processes_named(argv[2]);
        return 0;
    }
    if (std::strcmp(argv[1], "nodump") == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return 3;
    for (int i = 0; i < 300; ++i)
        usleep(100 * 1000);
    return 0;
}
