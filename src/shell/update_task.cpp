/*
 * Describes the installed bundle's layout and runs the update as an App task: it sweeps leftovers
 * beside the installation, then updates once, stopping when the task group stops, and emits the
 * version only when one returns.
 */
#include "shell/update_task.h"

#include "config/app_config.h"
#include "platform/paths.h"

namespace shell {

update::Layout installed_layout()
{
    return update::Layout{
        .marker = "tallox-bundle.json",
        .identifier = std::string(config::identifier),
        .executable = "bin/tallox",
        .resources = "Resources",
    };
}

void start_update(app::App& app, update::Settings settings)
{
    (void)app.tasks.spawn([&app, settings = std::move(settings)] {
        // The installed root is the executable folder's parent, which matches the layout's
        // "bin/tallox".
        auto installed = paths::executable_dir().parent_path();
        const auto layout = installed_layout();
        update::sweep(update::real_disk(), installed, layout);
        auto stop = [&app] { return app.tasks.stopping(); };
        if (auto version = update::update_once(settings, installed, layout, update::real_disk(), stop))
            app.emit("tallox-update", json(*version));
    });
}

} // namespace shell
