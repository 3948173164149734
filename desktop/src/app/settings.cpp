#include "app/client_app.hpp"

namespace kovra::app {

// FIXME: read the settings file.
void load_settings(ClientApp& /*app*/) {}

}  // namespace kovra::app
