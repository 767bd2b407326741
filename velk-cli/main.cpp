/*
 * Hands the process arguments to velk_main and returns its status.
 */
#include "velk-cli/cli.h"

int main(int argc, char** argv) { return velk::cli::velk_main(argc, argv); }
