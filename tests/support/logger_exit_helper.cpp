// Exits while other threads are still logging through the process-wide
// loggers: the process must end cleanly, with no logger torn down under them.
#include "logger.h"

#include <atomic>
#include <thread>

namespace {
std::atomic<int> g_lines{0};
}

int main() {
    set_log_enabled(1);
    default_logger()->SetMode(99); // nowhere: the test is about lifetime only
    default_logger()->SetTimestamps(1);
    for (int i = 0; i < 4; ++i) {
        std::thread([] {
            for (;;) {
                log_printf("line %d\n", g_lines.fetch_add(1));
                log_elapsed_to(extra_logger(), "extra %d\n", 1);
            }
        }).detach();
    }
    while (g_lines.load() < 1000)
        std::this_thread::yield();
    return 0;
}
