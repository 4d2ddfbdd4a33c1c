#pragma once
// The plugins the dialogue service may call, by name, in the order they were registered.

#include <memory>
#include <string_view>
#include <vector>

#include "app/plugins/plugin.h"

namespace tarvok {

class PluginRegistry {
public:
    // Stores `plugin` under its name; a later plugin with the same name takes the earlier one's
    // place in the order.
    void register_plugin(std::unique_ptr<PluginInterface> plugin);
    // The registered plugin named `name`, or nullptr.
    PluginInterface* find(std::string_view name) const;

private:
    std::vector<std::unique_ptr<PluginInterface>> plugins_;
};

}  // namespace tarvok
