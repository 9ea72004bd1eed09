#pragma once

// The application's handlers of the windows' callbacks and close requests.
// Each holds the application state weakly and does nothing once it is gone.

#include <memory>

#include "app.h"

void register_handlers(const std::shared_ptr<App>& app);
// The handlers of a newly built diagnostics window.
void register_diagnostics_handlers(const std::shared_ptr<App>& app, vantorel::ui::UiComponent& window);
// The handlers of a newly built settings window.
void register_settings_handlers(const std::shared_ptr<App>& app, vantorel::ui::UiComponent& window);
