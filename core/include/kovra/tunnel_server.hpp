#pragma once
// Until the desktop names the folders by side.
#include "kovra/tunnel/echo_server.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
