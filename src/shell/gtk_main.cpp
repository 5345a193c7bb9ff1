#include "shell/gtk_window.h"

// Command-line arguments are not read: the application has no options.
int main()
{
    return shell::run_window();
}
