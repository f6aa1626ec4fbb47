// The vuo program.
#include "surfaces/cli/cli_main.h"

int main(int argc, char** argv) { return vuo::cli_main(argc, argv); }
