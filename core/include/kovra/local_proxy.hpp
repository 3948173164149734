#pragma once
// Until the desktop names the folders by side.
#include "kovra/tunnel/client/local_proxy.hpp"
