/*
 * Runs the window shell with the test commands, probe script and test update settings.
 */
#include "shell/gtk_window.h"
#include "test_commands.h"

int main()
{
    return shell::run_window(test_commands::commands(), test_commands::window_probe_script,
                             test_commands::update_settings());
}
