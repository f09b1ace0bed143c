// The Windows build's compiled-in configuration. It hosts no web view yet and so embeds no web UI;
// the configuration text is the one the updater's settings header carries.
#include "app/embedded_assets.h"
#include "updater_build.h"

namespace halvoran::app {

const std::string_view EMBEDDED_CONFIG_JSON = updater::UPDATER_CONFIG_JSON;

}  // namespace halvoran::app
