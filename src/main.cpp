// Process entry: picks the process mode and hands over to the shell.
#include "shell/process_entry.h"

int main(int argc, char** argv) { return halvoran::shell::shell_main(argc, argv); }
