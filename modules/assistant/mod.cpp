#include "modules/assistant/llm.h"
#include "modules/register_modules.h"

namespace vuo {

// In the order the assistant's parts depend on each other; the conversations, tools, questions, skills,
// notes and knowledge take their places between these rows.
void register_assistant(Registry& reg) {
    add_role_denials(reg, {"llm_profiles:*"});
    add_resource(reg, register_llm_profiles());
    on_start(reg, "assistant.profiles", seed_llm_profiles);
    add_command(reg, register_connect_local());
    add_command(reg, register_set_engine());
    add_command(reg, register_test_profile());
}

}  // namespace vuo
