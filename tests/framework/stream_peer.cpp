// Producer on the other side of a module's input stream: commits `count`
// blocks of 64 bytes holding their sequence number, then ends the stream at
// once, so the last commit and the end come as close together as they can.
// Usage: framework_stream_peer <name> <size> <count>
#include "fifo_stream.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const std::uint32_t size = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const int count = std::atoi(argv[3]);
    try {
        vazodirud::FifoStream stream(argv[1], true);
        if (!stream.OpenShared(size, vazodirud::kFifoInitialSlots))
            return 3;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::int32_t i = 0; i < count; ++i) {
            unsigned char* block = nullptr;
            while (!(block = stream.Reserve(100, 64)))
                if (std::chrono::steady_clock::now() > deadline)
                    return 4;
            std::memset(block, 0, 64);
            std::memcpy(block, &i, sizeof i);
            stream.Commit(0);
        }
        stream.SetStatus(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_peer: %s\n", e.what());
        return 5;
    }
    return 0;
}
