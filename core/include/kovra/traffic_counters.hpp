#pragma once
// Until the desktop names the folders by side.
#include "kovra/tunnel/traffic_counters.hpp"
