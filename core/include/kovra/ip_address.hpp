#pragma once
// Until the desktop names the folders by side.
#include "kovra/tunnel/server/ip_address.hpp"
