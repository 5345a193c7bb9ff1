#include "shell/run.h"
#include "test_commands.h"

int main() { return shell::run_headless(test_commands::commands()); }
