/*
 * Looks up each needed tool with `which`, one after another, and turns the answers into display
 * rows that to_json serialises.
 */
#include "core/requirements.h"

#include "core/core_texts.h"
#include "platform/process.h"

namespace requirements {

namespace t = core::texts;

json to_json(const Requirement& r)
{
    json out = json::object();
    out["name"] = r.name;
    out["ok"] = r.ok;
    out["required"] = r.required;
    out["detail"] = r.detail;
    return out;
}

Result<bool> on_path(const std::string& program)
{
    auto out = process::run({"which", program});
    // A `which` that could not start counts as not found, and so does one that ran and exited
    // unsuccessfully. Any other runner error fails with the tools_not_checked text followed by the
    // runner's message.
    if (!out && out.error().kind != process::Error::Kind::NotStarted)
        return fail(std::string(t::tools_not_checked) + out.error().message);
    return out && out->success();
}

Requirement req(std::string_view name, bool found, Need need, std::string_view found_detail,
                std::string_view missing_detail)
{
    return {std::string(name), found, need == Need::Required, std::string(found ? found_detail : missing_detail)};
}

Result<std::vector<Requirement>> check()
{
    // TRY stops at the first lookup that fails. The agent row below counts as found when any one
    // of the three agents is.
    bool claude = TRY(on_path("claude"));
    bool codex = TRY(on_path("codex"));
    bool grok = TRY(on_path("grok"));
    bool xcodebuild = TRY(on_path("xcodebuild"));
    bool supabase = TRY(on_path("supabase"));
    return std::vector<Requirement>{
        req(t::req_xcode, xcodebuild, Need::Required, t::installed, t::req_xcode_missing),
        req(t::req_agent, claude || codex || grok, Need::Required, t::req_agent_found, t::req_agent_missing),
        req(t::req_claude, claude, Need::Optional, t::installed, t::req_claude_missing),
        req(t::req_codex, codex, Need::Optional, t::installed, t::req_codex_missing),
        req(t::req_grok, grok, Need::Optional, t::installed, t::req_grok_missing),
        req(t::req_supabase, supabase, Need::Optional, t::installed, t::req_supabase_missing),
    };
}

} // namespace requirements
