#pragma once

// The two ways the `security` stand-in lets a caller down, for tests of what
// a command answers when the keychain will not do what it asks.

#include "platform/keychain.h"
#include "test_support.h"

#include <string>

namespace testing_support {

struct KeychainFault {
    const char* variable; // the stand-in's switch
    std::string detail;   // what the keychain's error then says
};

inline const KeychainFault keychain_faults[] = {
    {"TALLOX_SECURITY_REFUSE", "security: The user name or passphrase you entered is not correct."},
    {"TALLOX_SECURITY_HANG", "`security` ran past its time limit and was stopped"},
};

// `run()` with the tool failing as `fault` says for `commands` (the
// stand-in's COMMAND[:SERVICE] list). The time limit is short only
// meanwhile: other runs keep the whole limit on a loaded machine.
template <class Run>
auto with_keychain_fault(const KeychainFault& fault, const std::string& commands, Run run)
{
    ScopedEnv limit(keychain::limit_override_env, "200");
    ScopedEnv failing(fault.variable, commands);
    return run();
}

} // namespace testing_support
