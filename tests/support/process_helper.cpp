// Started by the process inspection tests: "run" lives until killed (or
// 30 s pass, so a crashed test leaves nothing behind), "exit" ends at once,
// "nodump" runs like "run" but forbids others to read its executable,
// "terminate TEXT" ends every process whose path holds TEXT and exits 0
// when it returns, "modules OUT DATA" maps the file DATA, writes the full
// paths of the objects the dynamic loader has loaded (the program first)
// to OUT, one a line, and then runs like "run".
#include "process_enumerator.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int add_loaded(dl_phdr_info* info, std::size_t, void* data) {
    auto* paths = static_cast<std::string*>(data);
    // The program itself comes without a name, the vDSO without a path.
    const std::string name = info->dlpi_name ? info->dlpi_name : "";
    std::error_code ec;
    const std::filesystem::path path =
        name.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec) : std::filesystem::canonical(name, ec);
    if (!ec && (name.empty() || name[0] == '/'))
        *paths += path.string() + "\n";
    return 0;
}

// Maps data, then writes the list under a temporary name and renames it, so
// that a reader never sees it half written.
bool report_modules(const char* out, const char* data) {
    const int fd = ::open(data, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED)
        return false;
    std::string paths;
    dl_iterate_phdr(add_loaded, &paths);
    const std::string temp = std::string(out) + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f)
        return false;
    const bool written = std::fputs(paths.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written && std::rename(temp.c_str(), out) == 0;
}

} // namespace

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
    if (std::strcmp(argv[1], "modules") == 0 && (argc < 4 || !report_modules(argv[2], argv[3])))
        return 4;
    if (std::strcmp(argv[1], "nodump") == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return 3;
    for (int i = 0; i < 300; ++i)
        usleep(100 * 1000);
    return 0;
}
