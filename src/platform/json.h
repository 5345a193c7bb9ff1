#pragma once

#include <nlohmann/json.hpp>

using json = nlohmann::json;
// For records whose stored field order matters.
using ojson = nlohmann::ordered_json;
