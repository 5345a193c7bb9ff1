#pragma once

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What an App Store submission still lacks, as seven rows. Reads only: it
// changes nothing and blocks nothing (shipping makes its own checks).
namespace readiness {

struct Inputs {
    std::string bundle_id;
    std::string version;
    uint32_t build = 1;
    size_t permission_count = 0;
    bool has_team = false;
    bool has_app_store_key = false;
    bool has_icon = false;
    bool has_privacy_manifest = false;
};

enum class Status { Ok, Warn, Fail };

struct CheckItem {
    std::string label;
    Status status = Status::Ok;
    std::string detail;
};

// {"label", "status", "detail"} in this order.
json to_json(const CheckItem& item);

CheckItem item(std::string_view label, std::string_view detail);
CheckItem item(std::string_view label, Status status, std::string_view detail);

// Always the same seven rows, in the same order.
std::vector<CheckItem> build_checklist(const Inputs& inputs);

// `distribution_checklist`: the facts of one project, read afresh.
Result<std::vector<CheckItem>> checklist(const app::App& app, std::string_view id);

} // namespace readiness
