#include "shell/update_task.h"

#include "platform/paths.h"

namespace shell {

void start_update(app::App& app, update::Settings settings)
{
    (void)app.tasks.spawn([&app, settings = std::move(settings)] {
        auto installed = paths::executable_dir().parent_path();
        update::sweep(update::real_disk(), installed);
        auto stop = [&app] { return app.tasks.stopping(); };
        if (auto version = update::update_once(settings, installed, update::real_disk(), stop))
            app.emit("tallox-update", ojson(*version));
    });
}

} // namespace shell
