/*
 * Hands the command line to worker_main and exits with its code.
 */
#include "command_line.h"

int main(int argc, char** argv) {
    return worker_main(argc, argv);
}
