// Stand-ins for the areas of area_hooks.hpp that this build does not have
// yet. Each goes when its area brings its own definition.
#include "tarno/core/rpc/area_hooks.hpp"

#include "tarno/core/terminal/hooks.hpp"

namespace tarno::core::service {

void wake_cloud(Core&) {}

void start_cloud(Core&) {}

}  // namespace tarno::core::service
