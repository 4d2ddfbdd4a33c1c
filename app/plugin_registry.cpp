/*
 * Keeps the plugins in a plain list and finds them by comparing names in order.
 */
#include "app/plugin_registry.h"

namespace tarvok {

void PluginRegistry::register_plugin(std::unique_ptr<PluginInterface> plugin) {
    for (auto& registered : plugins_) {
        if (registered->get_name() == plugin->get_name()) {
            // Destroys the earlier plugin, so pointers find() gave for it dangle.
            registered = std::move(plugin);
            return;
        }
    }
    plugins_.push_back(std::move(plugin));
}

PluginInterface* PluginRegistry::find(std::string_view name) const {
    for (const auto& plugin : plugins_)
        if (plugin->get_name() == name) return plugin.get();
    return nullptr;
}

}  // namespace tarvok
