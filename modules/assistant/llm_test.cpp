/*
 * Tests a profile by running one tiny conversation through the same steps as a real chat:
 * settings, request, sending and parsing. The first step that fails supplies the message.
 */
#include "kernel/text.h"
#include "modules/assistant/llm.h"

namespace vuo {

ProfileTest test_llm_profile(const Document& profile) {
    auto settings = llm_settings_from_profile(profile);
    if (!settings) return {false, settings.error().message};
    const std::vector<Json> conversation = {{{"role", "user"}, {"content", "Reply with the single word OK."}}};
    Json request = build_llm_request(*settings, "You are a connection test.", conversation, {}, false);
    LlmAnswer answer = send_llm_request(*settings, request);
    if (!answer) return {false, answer.failure()};
    auto reply = parse_llm_reply(settings->provider == LlmProvider::anthropic, answer.json());
    if (!reply) return {false, std::string(kLlmUnreadable)};
    // Success means a readable reply, whatever its words; at most 80 code points are shown.
    return {true, first_code_points(trim_white(reply->text), 80)};
}

}  // namespace vuo
