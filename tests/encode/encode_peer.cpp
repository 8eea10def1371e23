// The controller side of a module's streams, in a process of its own.
//   encode_peer feed <in> <out> <size> <count>: writes count 64x64 8-bit
//     pictures, ends the input, reads the output until it ends; exit 0 when
//     count blocks came, each with its own input header, and the output ended.
//   encode_peer idle <in> <out> <size>: writes nothing; exit 0 once the
//     output has ended.
//   encode_peer end <in> <out> <size>: ends the input at once; exit 0 once
//     the output has ended with no block.
// Exit 2 for bad arguments, 3 when a stream would not open, 4 on a time-out
// or a wrong result.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encode_test_util.h"
#include "stream_util.h"

int main(int argc, char** argv) {
    using namespace encode_test;
    if (argc < 5)
        return 2;
    const std::string mode = argv[1];
    const auto size = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    vazodirud::FifoStream in(argv[2], true), out(argv[3], true);
    if (!in.OpenShared(size, vazodirud::kFifoInitialSlots) || !out.OpenShared(size, vazodirud::kFifoInitialSlots))
        return 3;
    bool ended = false;
    if (mode == "feed" && argc >= 6) {
        const int count = std::atoi(argv[5]);
        for (int k = 0; k < count; ++k)
            if (!put_picture(in, input_header(static_cast<std::uint32_t>(k), 3600 * k), pattern8(64, 64, k)))
                return 4;
        in.SetStatus(1);
        const std::vector<output_block> blocks = read_until_end(out, ended);
        if (!ended || blocks.size() != static_cast<std::size_t>(count))
            return 4;
        for (std::size_t k = 0; k < blocks.size(); ++k)
            if (!header_carries(blocks[k].header, static_cast<std::uint32_t>(k)) || blocks[k].payload.empty())
                return 4;
        std::printf("%d blocks\n", count);
        return 0;
    }
    if (mode == "idle" || mode == "end") {
        if (mode == "end")
            in.SetStatus(1);
        const std::vector<output_block> blocks = read_until_end(out, ended);
        return ended && blocks.empty() ? 0 : 4;
    }
    return 2;
}
