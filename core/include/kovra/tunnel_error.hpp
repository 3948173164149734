#pragma once
// Until the desktop names the folders by side.
#include "kovra/transport/tunnel_error.hpp"
