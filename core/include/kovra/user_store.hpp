#pragma once
// Until the desktop names the folders by side.
#include "kovra/tunnel/server/user_store.hpp"
