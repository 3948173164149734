#pragma once
// Until the desktop names the folders by side.
#include "kovra/uri/access_key.hpp"
